#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kestrova::base {

// Runs each posted task on a thread of its own without paying for a new
// thread every time: an idle worker takes the task, and when none is idle a
// new worker starts, so a task that blocks for minutes never delays another.
// A worker that runs out of work while no other task runs looks for more for
// a few tens of microseconds before it sleeps, and one that stays idle for a
// while exits. The destructor waits for every task that was posted.
class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner();

  void post(std::function<void()> task);

  // The process-wide runner that request handlers run on.
  static TaskRunner& shared();

 private:
  void workerLoop();
  bool spinForWork(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t workers_ = 0;
  size_t busy_ = 0;  // workers running a task
  bool stopping_ = false;
  size_t spinning_ = 0;            // idle workers still looking for work before they sleep
  std::atomic<size_t> queued_{0};  // queue_.size(), for the spinners to watch without the lock
};

}  // namespace kestrova::base
