#pragma once

// A small call centre for the demo data: every queue receives calls hour by
// hour with a working-day profile, and each hour's calls are answered or
// lost with waits and talk times of their own. Every sample block reads its
// counts off these same hours, so one block's totals agree with another's.

#include <cstdint>
#include <string_view>

namespace kestrova::testing {

// The calls of a stretch of time (and of some queues), summed.
struct Tally {
  int64_t offered = 0;  // answered + lost
  int64_t answered = 0;
  int64_t lost = 0;
  int64_t inSla = 0;                                 // answered within the service-level time
  int64_t waitAnswered = 0, waitLost = 0, talk = 0;  // seconds, summed over the calls
  int64_t maxWait = 0;

  Tally& operator+=(const Tally& o);
};

// The calls queue `queue` received in hour `hour` (0-23) of day `day` (days
// since 1970-01-01). The same arguments always give the same calls.
Tally hourOfCalls(std::string_view queue, int64_t day, int hour);

// Of `total`, the part that falls to share `i` of `n` when it is split by
// weights drawn from `seed`: the parts of one split always add up to `total`.
int64_t splitPart(int64_t total, uint64_t seed, size_t i, size_t n);

}  // namespace kestrova::testing
