#include "base/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kestrova::base {
namespace {

// However many tasks arrive at once, no more than the cap run together, and
// every one of them runs, also those a task posts itself.
TEST(WorkerPool, RunsEveryTaskButNeverMoreThanItsCapAtOnce) {
  std::atomic<int> running{0}, most{0}, ran{0};
  {
    WorkerPool pool(3);
    auto task = [&] {
      int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      ++ran;
    };
    for (int i = 0; i < 60; ++i) pool.post(task);
    for (int i = 0; i < 10; ++i) pool.post([&pool, task] { pool.post(task); });
  }
  EXPECT_EQ(ran, 70);
  EXPECT_EQ(most, 3);
}

// The cap is a limit, not a promise of parallelism: tasks beyond it wait in
// order behind the running ones and start as soon as one ends.
TEST(WorkerPool, WaitingTasksStartWhenARunningOneEnds) {
  WorkerPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> second;
  std::atomic<bool> secondRan{false};
  pool.post([released] { released.wait(); });
  pool.post([&] {
    secondRan = true;
    second.set_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(secondRan) << "ran beside the first with a cap of one";
  release.set_value();
  EXPECT_EQ(second.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace kestrova::base
