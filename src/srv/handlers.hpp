#pragma once

// The handler types a provider registers, and whether each may block.

#include <functional>
#include <stop_token>

#include "base/expected.hpp"
#include "srv/requests.hpp"
#include "srv/results.hpp"

namespace kestrova::srv {

// Handlers run on threads of their own; the stop token fires when the client
// cancels the request or its connection goes away.
//
// A handler that never blocks (it only reads memory the program holds, such
// as compiled-in documents) may instead run on the thread that read the
// request: it is done in microseconds, and the two thread hand-offs it saves
// cost more than its work. Anything that may wait (network, disk, locks held
// across I/O) must stay MayBlock.
enum class HandlerKind { MayBlock, NeverBlocks };

using ToolOutcome = base::Expected<ToolResult, Failure>;
using ResourceOutcome = base::Expected<ResourceResult, Failure>;

using ToolHandler = std::function<ToolOutcome(std::stop_token, const ToolRequest&)>;
using ResourceHandler = std::function<ResourceOutcome(std::stop_token, const ResourceRequest&)>;

// A handler that waits on the network without holding a thread: it starts
// its work and returns at once, and calls `reply` exactly once when the work
// is done, from any thread (also before it returns, when there is nothing to
// wait for). The request is only valid during the call, so the handler keeps
// what it needs; the stop token stays valid until `reply`, and a handler
// tears its work down as soon as it fires.
using ToolReply = std::function<void(ToolOutcome)>;
using ResourceReply = std::function<void(ResourceOutcome)>;
using AsyncToolHandler = std::function<void(std::stop_token, const ToolRequest&, ToolReply)>;
using AsyncResourceHandler = std::function<void(std::stop_token, const ResourceRequest&, ResourceReply)>;

}  // namespace kestrova::srv
