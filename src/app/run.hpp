#pragma once

// The server assembly behind the command line: opens the log file, builds the
// provider and the MCP server, and serves until the transport ends.

#include "app/cli.hpp"
#include "base/expected.hpp"

namespace kestrova::app {

base::Expected<void> run(const Settings& settings);

}  // namespace kestrova::app
