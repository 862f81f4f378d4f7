/*
 * Sorts each duration into one bucket by binary search and adds it to the sum; the running totals
 * that the format wants are formed only when written, so observe touches just two atomics.
 */
#include "app/histogram.hpp"

#include <algorithm>
#include <string>

namespace kestrova::app {

void DurationHistogram::observe(std::chrono::nanoseconds d) {
  // A negative duration counts as zero; cast to unsigned it would wrap to a huge sum.
  int64_t ns = std::max<int64_t>(d.count(), 0);
  // A bound is inclusive: le="0.1" counts a call of exactly 100 ms.
  size_t i = std::lower_bound(boundNanos.begin(), boundNanos.end(), ns) - boundNanos.begin();
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

uint64_t DurationHistogram::count() const {
  uint64_t n = 0;
  for (const auto& b : buckets_) n += b.load(std::memory_order_relaxed);
  return n;
}

void DurationHistogram::write(Exposition& out, std::string_view name,
                              std::initializer_list<Label> labels) const {
  const std::string bucket = std::string(name) + "_bucket";
  // Buckets holding 2, 0 and 3 are written as 2, 2 and 5.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < boundNanos.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    out.sample(bucket, labels, integer(cumulative), {{"le", boundText[i]}});
  }
  cumulative += buckets_.back().load(std::memory_order_relaxed);
  out.sample(bucket, labels, integer(cumulative), {{"le", "+Inf"}});
  out.sample(std::string(name) + "_sum", labels, nanosAsSeconds(sumNanos_.load(std::memory_order_relaxed)));
  // Reuses the total of the buckets just read, so it equals the +Inf bucket even while other
  // threads observe.
  out.sample(std::string(name) + "_count", labels, integer(cumulative));
}

}  // namespace kestrova::app
