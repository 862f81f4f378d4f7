#pragma once

// Open descriptors against the connection caps. Every connection, to a
// client or to Orvalis, holds a descriptor, and a process out of them can
// accept nothing, not even a health probe. So the soft limit is raised to the
// hard one at start, and when what is left still cannot hold every cap, the
// listeners' caps shrink to fit beside a reserve for the exchanges with
// Orvalis, the log and the admin listener.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/limits.hpp"

namespace kestrova::app {

// The admin listener's own cap: a few probes and scrapes at a time, whatever
// the MCP address holds.
inline constexpr size_t adminMaxConnections = 32;

// Raises the soft limit of open descriptors to the hard one, as far as the
// system allows; the soft limit in force afterwards (0: none).
uint64_t raiseDescriptorLimit();

// The descriptors open now.
size_t descriptorsInUse();

struct ConnectionCaps {
  size_t http = 0;   // the MCP listener's; 0: no bound
  size_t admin = 0;  // the admin listener's
  // When the MCP cap had to shrink: the line that says so at start.
  std::string shrunk;
};

// The caps that fit `limit` descriptors (0: no limit) of which `inUse` are
// taken already; `http`: whether the MCP listener is served at all.
ConnectionCaps fitConnectionCaps(const Limits& limits, uint64_t limit, size_t inUse, bool http);

}  // namespace kestrova::app
