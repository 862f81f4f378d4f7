#pragma once

// The command line: options with their environment fallbacks, the help and
// version screens, the log-file default and the validation of the values
// before the server assembly takes over.

#include <functional>
#include <string>

#include "base/expected.hpp"

namespace kestrova::app {

// The six configuration values, in the order they travel.
struct Settings {
  std::string orvalisURL, orvalisCreds, brasswickURL, brasswickCreds, logFile, httpAddress;
};

// Serves with the validated settings; returns an error or none.
using RunFunction = std::function<base::Expected<void>(const Settings&)>;

// "0.1.1 (build: <id>)", the id being fixed at build time (empty by default).
std::string versionString();

// The help screen, exactly as `--help` prints it.
std::string helpScreen();

// Checks the two URLs and the HTTP address; credentials and the log file
// path are taken as given.
base::Expected<void> validate(const Settings& settings);

// The whole command: parses argv (program name first), applies the
// environment fallbacks, shows help or version, applies the log-file default,
// validates and calls `run`. Returns the process exit status: 0 on success,
// help or version, 1 for any error (reported on the process log), 3 for a help
// topic that does not exist.
int runCommand(int argc, char** argv, const RunFunction& run);

}  // namespace kestrova::app
