#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "mcp/drain.hpp"
#include "mcp/http/access.hpp"
#include "mcp/http/authenticator.hpp"
#include "mcp/server.hpp"
#include "net/listener.hpp"

namespace kestrova::mcp::http {

// What a listener counts as it goes, for whoever watches it from outside;
// only the listener writes them.
struct ServeCounters {
  std::atomic<uint64_t> connectionsOpen{0};
  std::atomic<uint64_t> connectionsRefused{0};  // closed at once at maxConnections
  std::atomic<uint64_t> sessionsOpen{0};        // published and not yet closed
};

struct ServeOptions {
  // Called once the listener is bound, with its port (useful with port 0).
  std::function<void(uint16_t port)> onListening;
  // Ends serving: the listener closes, connections are closed, running
  // requests are cancelled and waited for, and serve() returns no error.
  std::stop_token stop;
  // Ends serving gently: the listener closes, and so do connections between
  // requests; standalone event streams end; the calls in flight drain
  // (drain.hpp), their answers are written, and serve() returns no error.
  Drain drain;
  // Threads that run every connection; request handlers run elsewhere.
  unsigned ioThreads = 2;
  // Host, Origin and token rules. Left as it is: no token, and loopback
  // names only on loopback connections.
  AccessPolicy access;
  // A listener served by the same I/O threads (the admin listener), opened
  // right after the MCP address (its failure to open is serve()'s) and
  // closed with it.
  struct Beside {
    net::OpenListener open;
    std::function<void(uint16_t port)> onListening;
  };
  std::optional<Beside> beside;
  // Called, from an I/O thread, each time a connection is gone: its socket
  // closed and everything it held released.
  std::function<void()> onConnectionClosed;

  // Bounds against clients that hold on to what they do not use; zero: none.
  // A request head not complete this long after its first byte closes the
  // connection.
  std::chrono::nanoseconds headerTimeout{0};
  // A request body not complete this long after its head closes the
  // connection, with 408 when no byte of an answer went out yet.
  std::chrono::nanoseconds bodyTimeout{0};
  // A connection waiting this long for the first byte of its next request is
  // closed. Open event streams and requests being answered are not waiting.
  std::chrono::nanoseconds idleTimeout{0};
  // Connections accepted beyond this many open ones are closed at once.
  size_t maxConnections = 0;
  // A new session beyond this many closes the one idle longest.
  size_t maxSessions = 0;
  // A connection holding answers of this many bytes not yet written to its
  // client starts no further request of a batch until it has written them
  // down to the bound. Nothing more is read meanwhile either: the next
  // request is read only once the answers of the current one are written.
  size_t maxPendingBytes = 0;
  // How often the count of connections closed at the limit is logged while
  // they go on (zero: the default).
  std::chrono::nanoseconds refusalLogInterval = std::chrono::seconds(10);
  // Kept up to date while serving, when set.
  std::shared_ptr<ServeCounters> counters = nullptr;
  // Told of each request refused for its token (the shared one or an access
  // token), when set.
  std::shared_ptr<RefusalObserver> refusals = nullptr;
};

// Serves MCP over Streamable HTTP on `address` ("host:port"; empty host: all
// interfaces; empty port: any free port) until the listener fails, and
// returns that failure.
base::Expected<void> serve(const Server& server, std::string_view address, ServeOptions opts);

}  // namespace kestrova::mcp::http
