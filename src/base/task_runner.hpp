#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kestrova::base {

// Runs each posted task on a thread of its own without paying for a new
// thread every time: an idle worker takes the task, and when none is idle a
// new worker starts, so a task that blocks for minutes never delays another.
// Workers that stay idle for a while exit. The destructor waits for every
// task that was posted.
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

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t workers_ = 0;
  bool stopping_ = false;
};

}  // namespace kestrova::base
