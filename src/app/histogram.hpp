#pragma once

// A latency histogram that any number of threads feed without a lock: one
// relaxed atomic counter per bucket and one for the sum. A reader may see a
// call counted in its bucket before its time is in the sum; the buckets and
// the count always agree, as the count is their total.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "app/exposition.hpp"

namespace kestrova::app {

class DurationHistogram {
 public:
  // Upper bounds, in seconds as written and in nanoseconds: the boundaries
  // the OpenTelemetry conventions advise for MCP operations, which suit an
  // Orvalis exchange as well (milliseconds to the five-minute stall bound).
  static constexpr std::array<std::string_view, 14> boundText = {
      "0.01", "0.02", "0.05", "0.1", "0.2", "0.5", "1", "2", "5", "10", "30", "60", "120", "300"};
  static constexpr std::array<int64_t, 14> boundNanos = {
      10'000'000,     20'000'000,     50'000'000,      100'000'000,    200'000'000,
      500'000'000,    1'000'000'000,  2'000'000'000,   5'000'000'000,  10'000'000'000,
      30'000'000'000, 60'000'000'000, 120'000'000'000, 300'000'000'000};

  void observe(std::chrono::nanoseconds d);
  uint64_t count() const;

  // `name`_bucket (le cumulative, ending with +Inf), `name`_sum and
  // `name`_count, each with `labels`.
  void write(Exposition& out, std::string_view name, std::initializer_list<Label> labels) const;

 private:
  std::array<std::atomic<uint64_t>, boundNanos.size() + 1> buckets_{};  // the last: past every bound
  std::atomic<uint64_t> sumNanos_{0};
};

}  // namespace kestrova::app
