#pragma once

#include <string_view>

#include "base/expected.hpp"
#include "mcp/server.hpp"

namespace kestrova::mcp::http {

// Serves MCP over Streamable HTTP on `address` ("host:port"; empty host: all
// interfaces; empty port: any free port) until the listener fails, and
// returns that failure.
base::Expected<void> serve(const Server& server, std::string_view address);

}  // namespace kestrova::mcp::http
