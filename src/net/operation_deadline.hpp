#pragma once

// The deadline of whatever operation a connection has under way: the read
// of a request head, the wait for the next request, the lingering before a
// close. Each operation sets it before it starts (expireAfter) and clears it
// when it completes (clear); when it passes, the owner is told, and closing
// its socket ends the operation with an error.
//
// A keep-alive connection sets and clears a deadline for every request. An
// asio timer armed and cancelled each time costs a timer operation and a
// wake-up of another I/O thread per request; this keeps one wait pending
// instead. A deadline later than the pending wait leaves that wait alone,
// and a wait that ends before the deadline waits again for what is left.
// Everything runs on the owner's strand.

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "net/socket_types.hpp"

namespace kestrova::net {

class OperationDeadline {
 public:
  explicit OperationDeadline(Strand strand) : timer_(std::move(strand)) {}

  // `onExpiry` runs on the strand when a deadline passes; nothing runs once
  // `owner` (which holds this deadline) is gone.
  void start(std::weak_ptr<void> owner, std::function<void()> onExpiry);
  // A deadline `d` from now, replacing any other; zero: none.
  void expireAfter(std::chrono::nanoseconds d);
  // No deadline until the next expireAfter.
  void clear() { due_ = Clock::time_point::max(); }
  // For good: the owner is closing.
  void cancel();

 private:
  using Clock = std::chrono::steady_clock;
  void wait();

  boost::asio::steady_timer timer_;
  std::weak_ptr<void> owner_;
  std::function<void()> onExpiry_;
  Clock::time_point due_ = Clock::time_point::max();
  Clock::time_point waitingUntil_{};
  bool waiting_ = false;
  uint32_t generation_ = 0;  // of the wait under way; a replaced wait ends quietly
};

}  // namespace kestrova::net
