#include "base/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kestrova::base {
namespace {

// How long a worker that ran out of work keeps looking before it sleeps. A
// client that sends its next request as soon as it has read an answer sends
// it well inside this; waking a sleeping thread instead costs tens of
// microseconds on a virtual machine, more than a small call's own work.
constexpr auto spinTime = std::chrono::microseconds(50);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

WorkerPool::WorkerPool(size_t maxThreads, Idle idle)
    : cap_(std::max<size_t>(maxThreads, 1)), spinFirst_(idle == Idle::SpinFirst) {}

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
  queued_.store(queue_.size(), std::memory_order_release);
  if (idle_ >= queue_.size() || workers_ >= cap_) {
    // Every spinning worker takes a task before it may sleep; only tasks
    // beyond their number need a sleeper woken. Woken after the lock is let
    // go, so that the sleeper does not wake only to wait for it.
    const bool wake = queue_.size() > spinning_;
    lock.unlock();
    if (wake) work_.notify_one();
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
    queued_.store(queue_.size(), std::memory_order_release);
    throw;
  }
}

bool WorkerPool::spinForWork(std::unique_lock<std::mutex>& lock) {
  ++idle_;
  ++spinning_;
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + spinTime;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < until)
    for (int i = 0; i < 64 && !seen; ++i) {
      cpuRelax();
      seen = queued_.load(std::memory_order_acquire) > 0;
    }
  lock.lock();
  --spinning_;
  --idle_;
  return !queue_.empty() || stopping_;
}

void WorkerPool::workerLoop() {
  std::unique_lock lock(mu_);
  for (bool spun = false;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      ++busy_;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      --busy_;
      spun = false;
      continue;
    }
    if (stopping_) break;
    // Spinning pays when requests come one after another, each sent once the
    // last was answered. When other tasks are running, work arrives anyway
    // and a spinning worker would only take a core from them; and one
    // spinning worker is enough.
    if (spinFirst_ && !spun && busy_ == 0 && spinning_ == 0) {
      spun = true;
      if (spinForWork(lock)) continue;
    }
    ++idle_;
    bool woke = work_.wait_for(lock, std::chrono::seconds(30), [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  --workers_;
  done_.notify_all();
}

}  // namespace kestrova::base
