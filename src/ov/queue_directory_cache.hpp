#pragma once

// The last queue directory seen, indexed, for deciding whether a report may
// name a queue that a caller sees only through its group. Every listing
// under a policy refreshes it for free; a report that needs it when it is
// older than its bound asks Orvalis for the directory once more.

#include <chrono>
#include <memory>
#include <mutex>

#include "ov/queue_scope.hpp"

namespace kestrova::ov {

class QueueDirectoryCache {
 public:
  using Clock = std::chrono::steady_clock;
  // A queue moved out of a group is still seen through it for this long.
  static constexpr Clock::duration defaultKeep = std::chrono::seconds(60);

  explicit QueueDirectoryCache(Clock::duration keep = defaultKeep) : keep_(keep) {}

  // The index kept, or null when there is none younger than the bound.
  std::shared_ptr<const QueueDirectoryIndex> fresh() const {
    std::lock_guard lock(mu_);
    if (!index_ || Clock::now() - at_ > keep_) return nullptr;
    return index_;
  }
  void remember(std::shared_ptr<const QueueDirectoryIndex> index) {
    std::lock_guard lock(mu_);
    index_ = std::move(index);
    at_ = Clock::now();
  }

 private:
  const Clock::duration keep_;
  mutable std::mutex mu_;
  std::shared_ptr<const QueueDirectoryIndex> index_;
  Clock::time_point at_;
};

}  // namespace kestrova::ov
