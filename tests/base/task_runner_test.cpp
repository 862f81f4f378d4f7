#include "base/task_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kestrova::base {
namespace {

// A task that blocks must never hold up one posted after it, whatever state
// the workers are in: busy, still looking for work after their last task, or
// asleep. Each round leaves one worker looking for work and others asleep,
// then posts a task that waits for its successor to run.
TEST(TaskRunner, BlockedTaskNeverHoldsUpTheNext) {
  TaskRunner runner;
  for (int round = 0; round < 200; ++round) {
    std::promise<void> quick;
    runner.post([&] { quick.set_value(); });
    quick.get_future().wait();  // that worker now looks for work, others sleep

    std::promise<void> second;
    std::shared_future<void> ran = second.get_future().share();
    std::atomic<bool> firstSawIt{false};
    std::promise<void> firstDone;
    runner.post([&, ran] {
      firstSawIt = ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      firstDone.set_value();
    });
    runner.post([&] { second.set_value(); });
    firstDone.get_future().wait();
    ASSERT_TRUE(firstSawIt) << "round " << round;
  }
}

TEST(TaskRunner, DestructorWaitsForEveryTask) {
  std::atomic<int> done{0};
  {
    TaskRunner runner;
    for (int i = 0; i < 50; ++i)
      runner.post([&done, i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
        ++done;
      });
  }
  EXPECT_EQ(done, 50);
}

}  // namespace
}  // namespace kestrova::base
