#include "support/call_model.hpp"

#include <algorithm>
#include <vector>

namespace kestrova::testing {
namespace {

uint64_t mix(uint64_t z) {  // splitmix64's finaliser
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

uint64_t hashOf(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Calls per hour of a busy weekday for a queue of average size: a morning
// and an afternoon peak, closed at night.
constexpr int kProfile[24] = {0, 0, 0, 0, 0, 0, 0, 0, 6, 12, 16, 15, 10, 9, 13, 15, 13, 9, 5, 3, 0, 0, 0, 0};

}  // namespace

Tally& Tally::operator+=(const Tally& o) {
  offered += o.offered;
  answered += o.answered;
  lost += o.lost;
  inSla += o.inSla;
  waitAnswered += o.waitAnswered;
  waitLost += o.waitLost;
  talk += o.talk;
  maxWait = std::max(maxWait, o.maxWait);
  return *this;
}

Tally hourOfCalls(std::string_view queue, int64_t day, int hour) {
  Tally t;
  if (hour < 0 || hour > 23 || kProfile[hour] == 0) return t;
  const uint64_t q = hashOf(queue);
  uint64_t r = mix(q ^ mix(static_cast<uint64_t>(day) * 31 + static_cast<uint64_t>(hour)));
  auto draw = [&r](int lo, int hi) {  // inclusive
    r = mix(r);
    return lo + static_cast<int>(r % static_cast<uint64_t>(hi - lo + 1));
  };
  const int weekday = static_cast<int>(((day % 7) + 7 + 3) % 7);  // 1970-01-01 was a Thursday; 0 = Monday
  const int dayPercent = weekday == 5 ? 40 : weekday == 6 ? 15 : 100;
  const int queuePercent = 60 + static_cast<int>(q % 81);  // 60-140: queues differ in size
  t.offered = int64_t{kProfile[hour]} * queuePercent * dayPercent * draw(75, 125) / 1000000;
  if (t.offered == 0) return t;
  // Busy hours lose more: the answer rate falls from about 95 % to 80 %.
  const int answerPercent = 95 - kProfile[hour] + draw(-3, 3);
  t.answered = std::min<int64_t>(t.offered, (t.offered * answerPercent + 50) / 100);
  t.lost = t.offered - t.answered;
  t.inSla = t.answered * draw(70, 95) / 100;
  t.waitAnswered = t.answered * draw(8, 15 + 3 * kProfile[hour]);
  t.waitLost = t.lost * draw(30, 60 + 5 * kProfile[hour]);
  t.talk = t.answered * draw(150, 320);
  t.maxWait = t.offered ? draw(60, 120 + 15 * kProfile[hour]) : 0;
  return t;
}

int64_t splitPart(int64_t total, uint64_t seed, size_t i, size_t n) {
  if (n == 0 || total <= 0) return 0;
  // Falling weights (the first share is the largest, as in a ranked list),
  // apportioned by largest remainder so the parts sum to the total exactly.
  std::vector<uint64_t> w(n);
  uint64_t sum = 0;
  for (size_t k = 0; k < n; ++k) {
    w[k] = (n - k) * 100 + mix(seed + k) % 60;
    sum += w[k];
  }
  std::vector<int64_t> part(n);
  std::vector<std::pair<uint64_t, size_t>> rest(n);
  int64_t given = 0;
  for (size_t k = 0; k < n; ++k) {
    part[k] = static_cast<int64_t>(static_cast<uint64_t>(total) * w[k] / sum);
    rest[k] = {static_cast<uint64_t>(total) * w[k] % sum, k};
    given += part[k];
  }
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t k = 0; given < total; ++k, ++given) ++part[rest[k % n].second];
  return part[i];
}

}  // namespace kestrova::testing
