/*
 * Builds the exposition text by appending to one string, which take() hands over at the end. A
 * caller writes a family and then its samples, with values already formatted by the number
 * functions below; the order is the caller's to keep, as nothing here checks it.
 */
#include "app/exposition.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kestrova::app {
namespace {

// HELP text escapes '\' and line feeds; label values '"' as well.
void escaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (quote && c == '"')
      out += "\\\"";
    else
      out += c;
  }
}

// Writes both lists as one label set. The brace opens at the first label with a value, so when all
// are empty no braces appear.
void labels(std::string& out, std::initializer_list<Label> a, std::initializer_list<Label> b) {
  bool first = true;
  for (auto list : {a, b})
    for (const auto& [name, value] : list) {
      if (value.empty()) continue;
      out += first ? '{' : ',';
      first = false;
      out += name;
      out += "=\"";
      escaped(out, value, true);
      out += '"';
    }
  if (!first) out += '}';
}

}  // namespace

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  escaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> l, std::string_view value,
                        std::initializer_list<Label> more) {
  out_ += name;
  labels(out_, l, more);
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

std::string integer(uint64_t v) { return std::to_string(v); }

// Integer arithmetic keeps every digit: 1500000000 gives "1" and ".500000000", and dropping the
// trailing zeros leaves "1.5".
std::string nanosAsSeconds(uint64_t ns) {
  std::string s = std::to_string(ns / 1000000000);
  uint64_t frac = ns % 1000000000;
  if (frac == 0) return s;
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09llu", static_cast<unsigned long long>(frac));
  s += buf;
  while (s.back() == '0') s.pop_back();
  return s;
}

std::string real(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // Tries more digits until the text reads back equal: 0.1 stops at one digit. Seventeen are
  // enough for any double.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

}  // namespace kestrova::app
