/*
 * Fills a Limits from environment variables. Each reader leaves its field at the default when its
 * variable is unset; otherwise it trims blanks and parses strictly, and a bad value comes back as
 * an error that names the variable and quotes it as it was set. limitsFromEnvironment runs the
 * readers over one Limits and hands out either the whole set or the first error, in table order.
 */
#include "app/limits.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/strings.hpp"
#include "ov/report_text.hpp"

namespace kestrova::app {
namespace {

using base::cat;

base::Error invalid(const char* name, std::string_view value, std::string_view expected) {
  return base::Error(cat(name, ": invalid value ", base::quote(value), ": ", expected));
}

// Seconds as a plain decimal: "30", "0.5", "2.". Signs, exponents, "inf" and
// "nan" are refused, whatever strtod would take.
base::Expected<void> readDuration(const Environment& env, const char* name, Limits::Seconds& out) {
  const char* raw = env(name);
  if (!raw) return {};
  std::string_view v = base::trimBlanks(raw);
  auto bad = [&] {
    return base::unexpected(
        invalid(name, raw, "expected a number of seconds such as 30 or 0.5 (0: no bound)"));
  };
  // Set but blank is an error, unlike unset, which keeps the default.
  if (v.empty()) return bad();
  bool digits = false, point = false;
  for (char c : v) {
    if (c >= '0' && c <= '9')
      digits = true;
    else if (c == '.' && !point)
      point = true;
    else
      return bad();
  }
  // A lone "." passes the loop without a digit; strtod would turn it into 0, which means no bound.
  if (!digits) return bad();
  std::string text(v);
  // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE would
  // refuse a good value.
  errno = 0;
  double d = std::strtod(text.c_str(), nullptr);
  // A year is far beyond any wait that makes sense; larger values would
  // overflow the clocks they are added to.
  if (errno == ERANGE || !std::isfinite(d) || d > 365.0 * 24 * 3600) return bad();
  out = Limits::Seconds(d);
  return {};
}

template <class T>
base::Expected<void> readCount(const Environment& env, const char* name, T& out) {
  const char* raw = env(name);
  if (!raw) return {};
  std::string_view v = base::trimBlanks(raw);
  auto bad = [&] { return base::unexpected(invalid(name, raw, "expected a whole number (0: no bound)")); };
  if (v.empty()) return bad();
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return bad();
    // With n at most 1844674407370955160, n * 10 + 9 is 18446744073709551609 and still fits in 64
    // bits, so the next step cannot wrap.
    if (n > (std::numeric_limits<uint64_t>::max() - 9) / 10) return bad();
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  // Matters where T is narrower than 64 bits: the cast would silently drop the high bits.
  if (n > std::numeric_limits<T>::max()) return bad();
  out = static_cast<T>(n);
  return {};
}

// A report text bound below the least that holds a Result and the note of
// what was left out could only ever give errors: refused at the start.
base::Expected<void> readResultBound(const Environment& env, const char* name, size_t& out) {
  // On success the value is already in `out` before the lower bound is checked; that is no matter,
  // as the caller drops the whole Limits on an error.
  if (auto ok = readCount(env, name, out); !ok) return ok;
  if (out != 0 && out < ov::minResultBytes)
    return base::unexpected(invalid(
        name, env(name), cat("expected 0 (no bound) or a number of bytes from ", ov::minResultBytes)));
  return {};
}

}  // namespace

base::Expected<Limits> limitsFromEnvironment(const Environment& env) {
  Limits l;
  // Every reader runs, in the order listed, even after one has failed; the loop below then picks
  // the first error.
  base::Expected<void> steps[] = {
      readCount(env, "KESTROVA_ORVALIS_MAX_CONNECTIONS", l.orvalisMaxConnections),
      readDuration(env, "KESTROVA_ORVALIS_CONNECT_TIMEOUT", l.orvalisConnectTimeout),
      readDuration(env, "KESTROVA_ORVALIS_STALL_TIMEOUT", l.orvalisStallTimeout),
      readDuration(env, "KESTROVA_ORVALIS_TIMEOUT", l.orvalisTimeout),
      readCount(env, "KESTROVA_ORVALIS_MAX_BODY", l.orvalisMaxBody),
      readCount(env, "KESTROVA_MAX_ANSWER_MEMORY", l.maxAnswerMemory),
      readDuration(env, "KESTROVA_HTTP_HEADER_TIMEOUT", l.httpHeaderTimeout),
      readDuration(env, "KESTROVA_HTTP_IDLE_TIMEOUT", l.httpIdleTimeout),
      readDuration(env, "KESTROVA_HTTP_BODY_TIMEOUT", l.httpBodyTimeout),
      readCount(env, "KESTROVA_HTTP_MAX_CONNECTIONS", l.httpMaxConnections),
      readCount(env, "KESTROVA_HTTP_MAX_SESSIONS", l.httpMaxSessions),
      readCount(env, "KESTROVA_MAX_PENDING_BYTES", l.maxPendingBytes),
      readResultBound(env, "KESTROVA_MAX_RESULT_BYTES", l.maxResultBytes),
      readDuration(env, "KESTROVA_SHUTDOWN_TIMEOUT", l.shutdownTimeout),
  };
  for (auto& s : steps)
    if (!s) return base::unexpected(std::move(s.error()));
  return l;
}

}  // namespace kestrova::app
