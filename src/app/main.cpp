#include "app/cli.hpp"
#include "app/run.hpp"

int main(int argc, char** argv) { return kestrova::app::runCommand(argc, argv, kestrova::app::run); }
