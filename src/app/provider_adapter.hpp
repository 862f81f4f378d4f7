#pragma once

// Publishes a provider on the MCP server: its descriptors become the
// framework's, each handler is wrapped so that it takes the framework's
// request and gives back the framework's result or error. The provider
// itself knows nothing of the protocol; this is the one place where its
// values meet the wire forms.

#include "base/expected.hpp"
#include "mcp/server.hpp"
#include "srv/provider.hpp"

namespace kestrova::app {

// Registers every tool, resource and resource template the provider offers;
// the first descriptor the server refuses stops registration with its error.
base::Expected<void> registerProvider(mcp::Server& server, const srv::Provider& provider);

}  // namespace kestrova::app
