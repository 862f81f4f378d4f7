#pragma once

// The shapes of tool and resource handlers, and whether each may block.

#include <functional>
#include <stop_token>

#include "base/expected.hpp"
#include "model/requests.hpp"
#include "model/results.hpp"
#include "model/rpc_error.hpp"

namespace kestrova::model {

// Handlers run on threads of their own; the stop token fires when the client
// cancels the request or its connection goes away.
//
// A handler that never blocks (it only reads memory the program holds, such
// as compiled-in documents) may instead run on the thread that read the
// request: it is done in microseconds, and the two thread hand-offs it saves
// cost more than its work. Anything that may wait (network, disk, locks held
// across I/O) must stay MayBlock, or be written as an Async handler.
//
// An Async handler waits without a thread: it starts its work on the thread
// that read the request, returns at once and calls `reply` exactly once
// when done, from any thread (also before it returns). The request is valid
// only during the call, so the handler keeps what it needs; the stop token
// stays valid until `reply`.
enum class HandlerKind { MayBlock, NeverBlocks, Async };

using ToolOutcome = base::Expected<CallToolResult, RpcError>;
using ResourceOutcome = base::Expected<ReadResourceResult, RpcError>;

using ToolHandler = std::function<ToolOutcome(std::stop_token, const CallToolRequest&)>;
using ResourceHandler = std::function<ResourceOutcome(std::stop_token, const ReadResourceRequest&)>;

template <class R>
using Reply = std::function<void(base::Expected<R, RpcError>)>;
using ToolReply = Reply<CallToolResult>;
using ResourceReply = Reply<ReadResourceResult>;
using AsyncToolHandler = std::function<void(std::stop_token, const CallToolRequest&, ToolReply)>;
using AsyncResourceHandler = std::function<void(std::stop_token, const ReadResourceRequest&, ResourceReply)>;

}  // namespace kestrova::model
