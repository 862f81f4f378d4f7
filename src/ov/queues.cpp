// The queue directory as a tool and as a resource: the same text, fetched
// afresh each time; only the way a failure reaches the client differs.

#include "ov/orvalis.hpp"

namespace kestrova::ov {

mcp::CallToolResult Orvalis::listQueues(std::stop_token stop, const mcp::CallToolRequest&) const {
  // The tool takes no arguments, so whatever the client sent is not even read.
  auto groups = fetchQueues(stop);
  if (!groups) return mcp::textResult(groups.error().message, true);
  return mcp::textResult(queuesToJSON(*groups));
}

base::Expected<mcp::ReadResourceResult, mcp::RpcError> Orvalis::readQueues(
    std::stop_token stop, const mcp::ReadResourceRequest& req) const {
  auto groups = fetchQueues(stop);
  if (!groups) return base::unexpected(mcp::RpcError{0, groups.error().message, {}});
  mcp::ReadResourceResult r;
  r.contents.emplace();
  r.contents->push_back(mcp::ResourceContents{req.uri, "application/json", queuesToJSON(*groups)});
  return r;
}

}  // namespace kestrova::ov
