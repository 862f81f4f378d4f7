#pragma once

// The bounds an operator can adjust through KESTROVA_… variables: how many
// exchanges with Orvalis run at once, how long each may wait and how much it
// may read, and how much the HTTP listener holds open. Every bound has a
// generous default; the README's table lists them.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "app/settings.hpp"
#include "base/expected.hpp"

namespace kestrova::app {

// A duration of zero and a count of zero mean "no bound".
struct Limits {
  using Seconds = std::chrono::duration<double>;

  size_t orvalisMaxConnections = 64;
  Seconds orvalisConnectTimeout{10};
  Seconds orvalisStallTimeout{300};
  // Long enough for the heaviest report; a server that drips its answer a
  // byte at a time, which the stall bound never sees, cannot hold a call,
  // nor the exit that waits for it, for ever.
  Seconds orvalisTimeout{600};
  uint64_t orvalisMaxBody = uint64_t{256} << 20;
  uint64_t maxAnswerMemory = uint64_t{1} << 30;  // the answers of every call together

  Seconds httpHeaderTimeout{30};
  Seconds httpIdleTimeout{300};
  Seconds httpBodyTimeout{30};
  size_t httpMaxConnections = 10000;
  size_t httpMaxSessions = 10000;

  // Answers not yet written to a client, per HTTP connection or stdio
  // session, past which its further requests wait.
  size_t maxPendingBytes = size_t{16} << 20;
  size_t maxResultBytes = 0;  // a report's text; otherwise at least ov::minResultBytes

  // How long a stopping server lets the calls in flight finish before it
  // cancels them.
  Seconds shutdownTimeout{10};
};

// Reads every bound that is set; one that does not parse fails the whole
// read with an error naming its variable.
base::Expected<Limits> limitsFromEnvironment(const Environment& env = processEnvironment);

}  // namespace kestrova::app
