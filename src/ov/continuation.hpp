#pragma once

// How the Orvalis client's asynchronous steps hand on their results. A step
// runs in pieces on whichever thread calls it back: the HTTP client's event
// loop, a decoding worker, or the caller itself. None of those threads may
// see an exception, so each piece runs inside an edge that turns one into a
// failure of the call, and a result is handed on once at most.

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "base/expected.hpp"
#include "base/strings.hpp"

namespace kestrova::ov {

// Where an asynchronous step hands its result, exactly once, from any
// thread. Its error says why the step could not produce one.
template <class T>
using Then = std::function<void(base::Expected<T>)>;

// A continuation that runs on its first call only; copies share that.
template <class Arg>
class Once {
 public:
  explicit Once(std::function<void(Arg)> fn) : s_(std::make_shared<State>(std::move(fn))) {}
  void operator()(Arg a) const {
    if (!s_->called.exchange(true)) s_->fn(std::move(a));
  }
  bool called() const { return s_->called.load(); }

 private:
  struct State {
    explicit State(std::function<void(Arg)> f) : fn(std::move(f)) {}
    std::function<void(Arg)> fn;
    std::atomic<bool> called{false};
  };
  std::shared_ptr<State> s_;
};

// Runs `work`, which ends by handing its result to `done`. When it throws
// before that (std::bad_alloc while decoding a huge answer, say), `done`
// gets fail("internal error: <what>") instead. When `done` itself threw, its
// side answered already and the exception stops here: it never reaches the
// thread that called.
template <class Arg, class Work, class Fail>
void atEdge(const Once<Arg>& done, Work&& work, Fail&& fail) noexcept {
  try {
    try {
      work();
    } catch (const std::exception& e) {
      if (!done.called()) done(fail(base::cat("internal error: ", e.what())));
    } catch (...) {
      if (!done.called()) done(fail(std::string("internal error: unknown exception")));
    }
  } catch (...) {
    // Not even the failure could be handed on: there is no memory left, or
    // the receiver threw again. Nobody is left to tell.
  }
}

// The usual failure for a Then: the text as the step's error.
template <class T>
base::Expected<T> failedWith(std::string text) {
  return base::unexpected(base::Error(std::move(text)));
}

// Starts an asynchronous step and waits on the calling thread for what it
// hands on: the synchronous forms, for callers that have a thread to spare.
template <class Arg, class Start>
Arg waitFor(Start&& start) {
  std::promise<Arg> result;
  auto future = result.get_future();
  start([&result](Arg a) { result.set_value(std::move(a)); });
  return future.get();
}

}  // namespace kestrova::ov
