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

}  // namespace kestrova::srv
