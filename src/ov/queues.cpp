// The queue directory as a tool and as a resource: the same text, fetched
// afresh each time; only the way a failure reaches the client differs.

#include "ov/continuation.hpp"
#include "ov/orvalis.hpp"

namespace kestrova::ov {

void Orvalis::listQueues(std::stop_token stop, const srv::ToolRequest& req, srv::ToolReply reply) const {
  // The tool takes no arguments, so whatever the client sent is not even read.
  Once<srv::ToolOutcome> done(std::move(reply));
  fetchQueues(
      std::move(stop),
      [done](base::Expected<std::vector<queueGroup>> groups) {
        atEdge(
            done,
            [&] {
              if (!groups) return done(srv::textResult(std::move(groups.error().message), true));
              done(srv::textResult(queuesToJSON(*groups)));
            },
            [](std::string text) -> srv::ToolOutcome { return srv::textResult(std::move(text), true); });
      },
      req.progress);
}

void Orvalis::readQueues(std::stop_token stop, const srv::ResourceRequest& req,
                         srv::ResourceReply reply) const {
  Once<srv::ResourceOutcome> done(std::move(reply));
  fetchQueues(
      std::move(stop),
      [done, uri = req.uri](base::Expected<std::vector<queueGroup>> groups) {
        atEdge(
            done,
            [&] {
              if (!groups)
                return done(base::unexpected(srv::backendFailed(std::move(groups.error().message))));
              srv::ResourceResult r;
              r.contents.push_back(srv::ResourceContents{uri, "application/json", queuesToJSON(*groups)});
              done(std::move(r));
            },
            [](std::string text) -> srv::ResourceOutcome {
              return base::unexpected(srv::backendFailed(std::move(text)));
            });
      },
      req.progress);
}

srv::ToolResult Orvalis::listQueues(std::stop_token stop, const srv::ToolRequest& req) const {
  auto r = waitFor<srv::ToolOutcome>([&](auto done) { listQueues(stop, req, done); });
  return r ? std::move(*r) : srv::textResult(std::move(r.error().text), true);
}

srv::ResourceOutcome Orvalis::readQueues(std::stop_token stop, const srv::ResourceRequest& req) const {
  return waitFor<srv::ResourceOutcome>([&](auto done) { readQueues(stop, req, done); });
}

}  // namespace kestrova::ov
