#pragma once

// Waiting on an asynchronous call as the server does: hand it a continuation
// and take the one result it passes on. The server answers from that
// continuation; a test or a benchmark has a thread to spare, so it blocks
// on a promise instead.
//
//   auto r = testing::waitOn<base::Expected<ov::OvStatsResponse>>(
//       [&](auto then) { client.OvStats({}, params, then); });

#include <future>
#include <memory>
#include <utility>

namespace kestrova::testing {

// Calls `start` with a continuation taking an `Arg` and waits for its call.
// The continuation owns the promise, so it may be called (or dropped) after
// the wait is over without touching freed memory.
template <class Arg, class Start>
Arg waitOn(Start&& start) {
  auto result = std::make_shared<std::promise<Arg>>();
  auto future = result->get_future();
  std::forward<Start>(start)([result](Arg a) { result->set_value(std::move(a)); });
  return future.get();
}

}  // namespace kestrova::testing
