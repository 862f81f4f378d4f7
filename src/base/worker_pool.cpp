#include "base/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kestrova::base {

WorkerPool::WorkerPool(size_t maxThreads) : cap_(std::max<size_t>(maxThreads, 1)) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_.notify_all();
  done_.wait(lock, [&] { return workers_ == 0; });
}

WorkerPool& WorkerPool::shared() {
  // Two at least, so that one long decode never makes a short one wait
  // behind it. Never destroyed: work may still be under way while the
  // process exits.
  static WorkerPool* pool = new WorkerPool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

void WorkerPool::post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size() || workers_ >= cap_) {
    lock.unlock();
    work_.notify_one();
    return;
  }
  ++workers_;
  lock.unlock();
  try {
    std::thread([this] { workerLoop(); }).detach();
  } catch (...) {
    // No thread to be had: a running worker gets to the task in time; with
    // none, the task is taken back and the caller learns it will not run.
    lock.lock();
    --workers_;
    if (workers_ > 0) return;
    queue_.pop_back();
    throw;
  }
}

void WorkerPool::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = work_.wait_for(lock, std::chrono::seconds(30), [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  --workers_;
  done_.notify_all();
}

}  // namespace kestrova::base
