// The queue directory as a tool and as a resource: the same text, fetched
// afresh each time; only the way a failure reaches the client differs.

#include "ov/orvalis.hpp"

namespace kestrova::ov {

srv::ToolResult Orvalis::listQueues(std::stop_token stop, const srv::ToolRequest&) const {
  // The tool takes no arguments, so whatever the client sent is not even read.
  auto groups = fetchQueues(stop);
  if (!groups) return srv::textResult(groups.error().message, true);
  return srv::textResult(queuesToJSON(*groups));
}

srv::ResourceOutcome Orvalis::readQueues(std::stop_token stop, const srv::ResourceRequest& req) const {
  auto groups = fetchQueues(stop);
  if (!groups) return base::unexpected(srv::backendFailed(groups.error().message));
  srv::ResourceResult r;
  r.contents.push_back(srv::ResourceContents{req.uri, "application/json", queuesToJSON(*groups)});
  return r;
}

}  // namespace kestrova::ov
