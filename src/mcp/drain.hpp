#pragma once

// A server told to stop lets the calls it already took finish: it takes no
// new ones, waits for those in flight up to a bound, then cancels the rest,
// whose handlers answer them with their cancellation error, and waits for
// those answers. Both transports drain the same way (serveConnection,
// http::serve); what starts a drain and what is said about it belong to the
// caller.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "mcp/session.hpp"

namespace kestrova::mcp {

struct Drain {
  // Requesting it starts the drain.
  std::stop_token begin;
  // How long the calls in flight at its start may take; none: as long as
  // they need.
  std::optional<std::chrono::nanoseconds> timeout;
  // Called on the serving thread as the drain starts, with the number of
  // calls in flight, and once every call is answered, with how many of those
  // finished and how many were cancelled.
  std::function<void(size_t inFlight)> onBegin;
  std::function<void(size_t finished, size_t cancelled)> onEnd;
};

struct DrainCount {
  size_t finished = 0;
  size_t cancelled = 0;
};

// The calls in flight over all of `sessions`.
size_t callsInFlight(const std::vector<std::shared_ptr<ServerSession>>& sessions);

// Waits until no session that `sessions` lists has a call in flight, or until
// `deadline`; then cancels every call still running and waits until it is
// answered. `sessions` is asked again after each wait, so that a session
// opened meanwhile is waited for too. `inFlight`: the count at the start.
DrainCount drainSessions(const std::function<std::vector<std::shared_ptr<ServerSession>>()>& sessions,
                         size_t inFlight, std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace kestrova::mcp
