#pragma once

// How the Orvalis client's asynchronous steps hand on their results. A step
// runs in pieces on whichever thread calls it back: the HTTP client's event
// loop, a decoding worker, or the caller itself; each piece runs at the edge
// of base/once.hpp, and a result is handed on once at most.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/expected.hpp"
#include "base/once.hpp"
#include "base/strings.hpp"

namespace kestrova::ov {

// Where an asynchronous step hands its result, exactly once, from any
// thread. Its error says why the step could not produce one.
template <class T>
using Then = std::function<void(base::Expected<T>)>;

using base::Once;

// Runs `work` at the edge (base/once.hpp); an exception becomes
// fail("internal error: <what>"), the text a step's failure carries.
template <class Arg, class Work, class Fail>
void atStepEdge(const Once<Arg>& done, Work&& work, Fail&& fail) noexcept {
  base::atEdge(done, std::forward<Work>(work),
               [&fail](std::string what) { return fail(base::cat("internal error: ", what)); });
}

// The usual failure for a Then: the text as the step's error.
template <class T>
base::Expected<T> failedWith(std::string text) {
  return base::unexpected(base::Error(std::move(text)));
}

}  // namespace kestrova::ov
