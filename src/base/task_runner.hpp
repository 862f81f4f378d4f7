#pragma once

#include <functional>
#include <utility>

#include "base/worker_pool.hpp"

namespace kestrova::base {

// Runs each posted task on a thread of its own without paying for a new
// thread every time: an uncapped WorkerPool, so an idle worker takes the
// task and when none is idle a new worker starts, and a task that blocks
// for minutes never delays another. A worker that runs out of work while no
// other task runs looks for more for a few tens of microseconds before it
// sleeps. The destructor waits for every task that was posted.
class TaskRunner {
 public:
  TaskRunner() : pool_(WorkerPool::uncapped, WorkerPool::Idle::SpinFirst) {}

  void post(std::function<void()> task) { pool_.post(std::move(task)); }

  // The process-wide runner that request handlers run on.
  static TaskRunner& shared();

 private:
  WorkerPool pool_;
};

}  // namespace kestrova::base
