#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

#include "base/expected.hpp"
#include "mcp/http/access.hpp"
#include "mcp/server.hpp"

namespace kestrova::mcp::http {

struct ServeOptions {
  // Called once the listener is bound, with its port (useful with port 0).
  std::function<void(uint16_t port)> onListening;
  // Ends serving: the listener closes, connections are closed, running
  // requests are cancelled and waited for, and serve() returns no error.
  std::stop_token stop;
  // Threads that run every connection; request handlers run elsewhere.
  unsigned ioThreads = 2;
  // Host, Origin and token rules. Left as it is: no token, and loopback
  // names only on loopback connections.
  AccessPolicy access;
  // Called, from an I/O thread, each time a connection is gone: its socket
  // closed and everything it held released.
  std::function<void()> onConnectionClosed;
};

// Serves MCP over Streamable HTTP on `address` ("host:port"; empty host: all
// interfaces; empty port: any free port) until the listener fails, and
// returns that failure.
base::Expected<void> serve(const Server& server, std::string_view address, ServeOptions opts);

}  // namespace kestrova::mcp::http
