#include "app/call_log.hpp"
#include "app/cli.hpp"
#include "app/run.hpp"
#include "ov/catalog.hpp"
#include "ov/schemas.hpp"

int main(int argc, char** argv) {
  // Everything later threads only read is built here, before the command
  // line is looked at (also for --help and --version).
  kestrova::ov::initCatalogs();
  kestrova::ov::initSchemas();
  kestrova::app::initStdioSessionID();
  return kestrova::app::runCommand(argc, argv, kestrova::app::run);
}
