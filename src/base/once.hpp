#pragma once

// Exactly once, and no exception past the edge: how a result that may come
// from any thread (an event loop, a worker, the caller itself) is handed on.
// Asynchronous steps and handlers end by calling a Once; the code that
// starts them runs inside atEdge, so that an exception becomes a failure of
// the call instead of reaching a thread that cannot take it.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace kestrova::base {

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

// Runs `work` and returns what it returns; when it throws, returns
// fail(what) instead, `what` being the exception's text ("unknown
// exception" for one that is no std::exception).
template <class Work, class Fail>
auto guarded(Work&& work, Fail&& fail) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  } catch (...) {
    return fail(std::string("unknown exception"));
  }
}

// Runs `work`, which ends by handing its result to `done`. When it throws
// before that (std::bad_alloc while decoding a huge answer, say), `done`
// gets fail(what), `what` being the exception's text ("unknown exception"
// for one that is no std::exception). When `done` itself threw, its side
// answered already and the exception stops here.
template <class Arg, class Work, class Fail>
void atEdge(const Once<Arg>& done, Work&& work, Fail&& fail) noexcept {
  try {
    guarded(work, [&](std::string what) {
      if (!done.called()) done(fail(std::move(what)));
    });
  } catch (...) {
    // Not even the failure could be handed on: there is no memory left, or
    // the receiver threw again. Nobody is left to tell.
  }
}

}  // namespace kestrova::base
