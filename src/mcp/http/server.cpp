#include "mcp/http/server.hpp"

namespace kestrova::mcp::http {

// Placeholder until the Streamable HTTP transport lands.
base::Expected<void> serve(const Server&, std::string_view) {
  return base::unexpected(base::Error("HTTP transport not available in this build"));
}

}  // namespace kestrova::mcp::http
