/*
 * Moves the deadline by changing due_ and lets the timer's handler compare it with the clock, so a
 * pending wait is replaced only for an earlier deadline.
 */
#include "net/operation_deadline.hpp"

namespace kestrova::net {

void OperationDeadline::start(std::weak_ptr<void> owner, std::function<void()> onExpiry) {
  owner_ = std::move(owner);
  onExpiry_ = std::move(onExpiry);
}

void OperationDeadline::expireAfter(std::chrono::nanoseconds d) {
  if (d.count() == 0) return clear();
  due_ = Clock::now() + d;
  if (waiting_ && waitingUntil_ <= due_) return;
  wait();
}

void OperationDeadline::cancel() {
  clear();
  ++generation_;
  waiting_ = false;
  timer_.cancel();
}

void OperationDeadline::wait() {
  waiting_ = true;
  waitingUntil_ = due_;
  timer_.expires_at(due_);
  // A replaced or cancelled wait still runs this handler; its stale generation, not the error
  // code, makes it return before it changes any state.
  timer_.async_wait([this, owner = owner_, generation = ++generation_](boost::system::error_code) {
    auto alive = owner.lock();
    if (!alive || generation != generation_) return;
    waiting_ = false;
    if (due_ == Clock::time_point::max()) return;
    if (Clock::now() < due_) return wait();
    clear();
    if (onExpiry_) onExpiry_();
  });
}

}  // namespace kestrova::net
