#pragma once

// The engine works on the MCP value types of src/model, which it shares with
// providers; these names let its code and its users spell them as the
// engine's own.

#include "model/handlers.hpp"
#include "model/provider.hpp"
#include "model/request_channel.hpp"
#include "model/requests.hpp"
#include "model/resource.hpp"
#include "model/results.hpp"
#include "model/rpc_error.hpp"
#include "model/tool.hpp"

namespace kestrova::mcp {

using model::AsyncResourceHandler;
using model::AsyncToolHandler;
using model::CacheHint;
using model::CallToolRequest;
using model::CallToolResult;
using model::Content;
using model::HandlerKind;
using model::ReadResourceRequest;
using model::ReadResourceResult;
using model::Reply;
using model::RequestChannel;
using model::Resource;
using model::ResourceContents;
using model::ResourceHandler;
using model::resourceNotFound;
using model::ResourceTemplate;
using model::RpcError;
using model::textResult;
using model::Tool;
using model::ToolAnnotations;
using model::ToolHandler;

namespace codes {
using namespace model::codes;
// The stateless revision's own.
inline constexpr int64_t headerMismatch = -32020;
inline constexpr int64_t missingClientCapability = -32021;
inline constexpr int64_t unsupportedVersion = -32022;
}  // namespace codes

}  // namespace kestrova::mcp
