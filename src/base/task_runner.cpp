#include "base/task_runner.hpp"

#include <chrono>
#include <thread>

namespace kestrova::base {

TaskRunner::~TaskRunner() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_.notify_all();
  done_.wait(lock, [&] { return workers_ == 0; });
}

TaskRunner& TaskRunner::shared() {
  // Never destroyed: handlers may still run while the process exits.
  static TaskRunner* runner = new TaskRunner();
  return *runner;
}

void TaskRunner::post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    work_.notify_one();
    return;
  }
  ++workers_;
  lock.unlock();
  std::thread([this] { workerLoop(); }).detach();
}

void TaskRunner::workerLoop() {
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
