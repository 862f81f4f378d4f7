#include "base/task_runner.hpp"

namespace kestrova::base {

TaskRunner& TaskRunner::shared() {
  // Never destroyed: handlers may still run while the process exits.
  static TaskRunner* runner = new TaskRunner();
  return *runner;
}

}  // namespace kestrova::base
