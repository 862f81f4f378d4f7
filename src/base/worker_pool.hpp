#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>

namespace kestrova::base {

// Worker threads for posted tasks, started as work arrives up to a cap;
// beyond the cap tasks wait in order and start as running ones end. A worker
// that stays idle for a while exits. The destructor runs every task that was
// posted before it returns. A task must not throw.
//
// A small cap suits short pieces of CPU-bound work, such as decoding an
// answer that arrived on a thread which must not be held up (shared()).
// Uncapped, every task finds an idle worker or gets a new one, so a task
// that blocks for minutes never delays another (TaskRunner).
class WorkerPool {
 public:
  static constexpr size_t uncapped = std::numeric_limits<size_t>::max();

  // What a worker that runs out of work does.
  enum class Idle {
    Sleep,
    // While no other task runs, spin for a few tens of microseconds looking
    // for more before it sleeps.
    SpinFirst,
  };

  explicit WorkerPool(size_t maxThreads, Idle idle = Idle::Sleep);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Throws std::system_error, the task not taken, when no worker runs and
  // none can be started.
  void post(std::function<void()> task);

  // The process-wide pool for short CPU-bound work, about one worker per core.
  static WorkerPool& shared();

 private:
  void workerLoop();
  bool spinForWork(std::unique_lock<std::mutex>& lock);

  const size_t cap_;
  const bool spinFirst_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<std::function<void()>> queue_;
  size_t workers_ = 0;
  size_t idle_ = 0;
  size_t busy_ = 0;  // workers running a task
  bool stopping_ = false;
  size_t spinning_ = 0;            // idle workers still looking for work before they sleep
  std::atomic<size_t> queued_{0};  // queue_.size(), for the spinners to watch without the lock
};

}  // namespace kestrova::base
