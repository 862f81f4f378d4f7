// The queue directory as a tool and as a resource: the same text, fetched
// afresh each time and cut to what the caller may see under a policy; only
// the way a failure reaches the client differs.

#include "ov/continuation.hpp"
#include "ov/orvalis_provider.hpp"

namespace kestrova::ov {

void OrvalisProvider::listQueues(std::stop_token stop, const model::CallToolRequest& req,
                                 model::ToolReply reply) const {
  // The tool takes no arguments, so whatever the client sent is not even read.
  Once<model::ToolOutcome> done(std::move(reply));
  client_.fetchQueues(
      std::move(stop),
      [this, done, scope = scopeOf(*req.caller)](base::Expected<std::vector<queueGroup>> groups) {
        atStepEdge(
            done,
            [&] {
              if (!groups) return done(model::textResult(std::move(groups.error().message), true));
              done(model::textResult(directoryText(scope.get(), *groups)));
            },
            [](std::string text) -> model::ToolOutcome { return model::textResult(std::move(text), true); });
      },
      req.progress());
}

void OrvalisProvider::readQueues(std::stop_token stop, const model::ReadResourceRequest& req,
                                 model::ResourceReply reply) const {
  Once<model::ResourceOutcome> done(std::move(reply));
  client_.fetchQueues(
      std::move(stop),
      [this, done, uri = req.uri,
       scope = scopeOf(*req.caller)](base::Expected<std::vector<queueGroup>> groups) {
        atStepEdge(
            done,
            [&] {
              if (!groups)
                return done(base::unexpected(model::backendFailed(std::move(groups.error().message))));
              model::ReadResourceResult r;
              r.contents.push_back(
                  model::ResourceContents{uri, "application/json", directoryText(scope.get(), *groups)});
              done(std::move(r));
            },
            [](std::string text) -> model::ResourceOutcome {
              return base::unexpected(model::backendFailed(std::move(text)));
            });
      },
      req.progress());
}

}  // namespace kestrova::ov
