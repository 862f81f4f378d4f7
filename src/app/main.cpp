#include "app/call_log.hpp"
#include "app/cli.hpp"
#include "app/run.hpp"
#include "app/signals.hpp"
#include "ov/catalog.hpp"
#include "ov/schemas.hpp"

int main(int argc, char** argv) {
  // First of all: every thread started later inherits the mask.
  kestrova::app::setUpProcessSignals();
  // Everything later threads only read is built here, before the command
  // line is looked at (also for --help and --version).
  kestrova::ov::initCatalogs();
  kestrova::ov::initSchemas();
  kestrova::app::initStdioSessionID();
  return kestrova::app::runCommand(argc, argv, kestrova::app::run);
}
