#include "base/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace kestrova::base {
namespace {

// However many tasks arrive at once, no more than the cap run together, and
// every one of them runs, also those a task posts itself.
TEST(WorkerPool, RunsEveryTaskButNeverMoreThanItsCapAtOnce) {
  std::atomic<int> running{0}, most{0}, ran{0};
  std::mutex mu;
  std::condition_variable cv;
  int gathered = 0;
  bool apart = false;
  {
    WorkerPool pool(3);
    auto task = [&] {
      int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      {
        // The first three wait for each other, so that the cap is reached
        // however the threads happen to be scheduled.
        std::unique_lock lock(mu);
        if (gathered < 3) {
          ++gathered;
          cv.notify_all();
          if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return gathered == 3; })) apart = true;
        }
      }
      // Time for a pool that ignores its cap to start a fourth beside them.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      ++ran;
    };
    for (int i = 0; i < 60; ++i) pool.post(task);
    for (int i = 0; i < 10; ++i) pool.post([&pool, task] { pool.post(task); });
  }
  EXPECT_EQ(ran, 70);
  EXPECT_EQ(most, 3);
  EXPECT_FALSE(apart) << "three tasks never ran at once";
}

// The cap is a limit, not a promise of parallelism: tasks beyond it wait in
// order behind the running ones and start as soon as one ends.
TEST(WorkerPool, WaitingTasksStartWhenARunningOneEnds) {
  WorkerPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> firstRunning{true}, overlapped{false};
  std::promise<void> secondStarted;
  pool.post([released, &firstRunning] {
    released.wait();
    firstRunning = false;
  });
  pool.post([&] {
    overlapped = firstRunning.load();
    secondStarted.set_value();
  });
  // Nothing announces that a task is not starting, so a pool that ignores
  // its cap gets this long to start the second one; it is caught whenever it
  // does, since the second task itself sees the first still running.
  auto started = secondStarted.get_future();
  EXPECT_EQ(started.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "ran beside the first with a cap of one";
  release.set_value();
  EXPECT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(overlapped) << "ran beside the first with a cap of one";
}

}  // namespace
}  // namespace kestrova::base
