#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kestrova::base {

// A capped set of worker threads for short pieces of CPU-bound work, such as
// decoding an answer that arrived on a thread which must not be held up.
// Unlike TaskRunner it never runs more than its cap of tasks at once: the
// rest wait in order. Workers start as work arrives and exit after a while
// without any. A task must not throw. The destructor runs every task that
// was posted before it returns.
class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Throws std::system_error, the task not taken, when no worker runs and
  // none can be started.
  void post(std::function<void()> task);

  // The process-wide pool, about one worker per core.
  static WorkerPool& shared();

 private:
  void workerLoop();

  const size_t cap_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<std::function<void()>> queue_;
  size_t workers_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kestrova::base
