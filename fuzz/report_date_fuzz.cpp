// The report date parser: what it accepts is a real calendar date and time
// that reads back the same from its canonical form; and a canonical form
// built from the input's bytes is accepted exactly when its date is real,
// by a calendar rule written out here on its own.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "ov/args.hpp"

using namespace kestrova;
using kestrova::fuzz::check;

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool realDate(int y, int mo, int d, int h, int mi, int s) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1) return false;
  int last = days[mo - 1] + (mo == 2 && leap(y) ? 1 : 0);
  return d <= last && h >= 0 && h <= 23 && mi >= 0 && mi <= 59 && s >= 0 && s <= 59;
}

std::string canonical(int y, int mo, int d, int h, int mi, int s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d.%02d:%02d:%02d", y, mo, d, h, mi, s);
  return buf;
}

bool same(const ov::DateTime& a, const ov::DateTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto t = ov::parseReportDate(s)) {
    check(
        t->year >= 0 && t->year <= 9999 && realDate(t->year, t->month, t->day, t->hour, t->minute, t->second),
        "an accepted date is not a real one", s);
    std::string c = canonical(t->year, t->month, t->day, t->hour, t->minute, t->second);
    check(s.substr(0, 11) == c.substr(0, 11), "an accepted date reads another day", s);
    auto again = ov::parseReportDate(c);
    check(again && same(*t, *again), "the canonical form reads back differently", c);
  }

  if (size >= 7) {
    int y = (data[0] << 8 | data[1]) % 10000;
    int mo = data[2] % 14, d = data[3] % 33, h = data[4] % 26, mi = data[5] % 62, sec = data[6] % 62;
    std::string c = canonical(y, mo, d, h, mi, sec);
    auto t = ov::parseReportDate(c);
    check(t.has_value() == realDate(y, mo, d, h, mi, sec), "the calendar rule and the parser disagree", c);
    if (t) check(same(*t, ov::DateTime{y, mo, d, h, mi, sec}), "a canonical date reads as another", c);
  }
  return 0;
}
