/*
 * Reads a whole metrics page in the constructor and then answers lookups on it, so an object that
 * exists has passed the checks. parse() goes line by line with one family open at a time: HELP and
 * TYPE lines open it, samples are added to it. Samples of a histogram are also gathered per label
 * set in a second map, and what needs the complete histogram is checked after the last line.
 */
#pragma once

// A strict reader of the Prometheus text exposition format 0.0.4, for tests:
// it refuses whatever a scraper could misread rather than guessing. Every
// family has one HELP and one TYPE line before its samples, which follow it
// without a break; names and label names follow the format's rules; label
// values use only the three escapes; no series appears twice; and every
// histogram has increasing bounds ending at +Inf, cumulative counts, and a
// _count equal to its +Inf bucket next to a _sum.

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::testing {

using LabelSet = std::map<std::string, std::string>;

// The name is kept as written, with a suffix such as _bucket, and the labels still include le.
struct Sample {
  std::string name;
  LabelSet labels;
  double value = 0;
};

// An empty type or help means that its line has not been read yet; parse() relies on this to find
// missing and repeated lines.
struct Family {
  std::string type, help;
  std::vector<Sample> samples;
};

struct HistogramSeries {
  std::vector<std::pair<double, double>> buckets;  // le, cumulative count
  // Zero until read. Whether the lines were there at all is known only from the `seen` set in
  // parse().
  double sum = 0, count = 0;
};

class Exposition {
 public:
  // Throws std::runtime_error naming the line at the first fault.
  explicit Exposition(std::string_view text) { parse(text); }

  const std::map<std::string, Family>& families() const { return families_; }
  bool has(const std::string& family) const { return families_.count(family) != 0; }
  const Family& family(const std::string& name) const {
    auto it = families_.find(name);
    // Throws rather than returning an empty family, so a misspelt name fails the test. The
    // reference is good as long as this object lives.
    if (it == families_.end()) throw std::runtime_error("no family " + name);
    return it->second;
  }
  // The value of the one sample of `name` with exactly these labels.
  std::optional<double> value(const std::string& name, const LabelSet& labels = {}) const {
    // Looks through all families because a sample's name can differ from its family's: "x_count"
    // is kept under "x". A subset of the labels does not match, and a bucket needs its le.
    for (const auto& [_, f] : families_)
      for (const auto& s : f.samples)
        if (s.name == name && s.labels == labels) return s.value;
    return std::nullopt;
  }
  // The histogram of `family` with these labels (le aside).
  std::optional<HistogramSeries> histogram(const std::string& family, const LabelSet& labels) const {
    // The labels must leave out le, as parse() does when it builds the key.
    auto it = histograms_.find({family, labels});
    if (it == histograms_.end()) return std::nullopt;
    return it->second;
  }
  // Every label set of a histogram family.
  std::vector<LabelSet> series(const std::string& family) const {
    std::vector<LabelSet> out;
    for (const auto& [key, _] : histograms_)
      if (key.first == family) out.push_back(key.second);
    return out;
  }

 private:
  [[noreturn]] static void fail(size_t line, const std::string& why) {
    throw std::runtime_error("line " + std::to_string(line) + ": " + why);
  }

  static bool metricName(std::string_view n) {
    if (n.empty()) return false;
    for (size_t i = 0; i < n.size(); ++i) {
      char c = n[i];
      // A digit is allowed from the second character on: "a2" passes, "2a" does not.
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
                (i > 0 && c >= '0' && c <= '9');
      if (!ok) return false;
    }
    return true;
  }
  static bool labelName(std::string_view n) {
    // Label names follow the same rule less the colon; a leading "__" is reserved for Prometheus
    // itself.
    return metricName(n) && n.find(':') == std::string_view::npos && !n.starts_with("__");
  }

  static double number(size_t line, const std::string& s) {
    if (s == "+Inf") return INFINITY;
    if (s == "-Inf") return -INFINITY;
    if (s == "NaN") return NAN;
    // strtod alone would also take leading blanks, hexadecimal and words like "inf", so the
    // characters are limited first.
    if (s.empty() || s.find_first_not_of("0123456789.eE+-") != std::string::npos)
      fail(line, "bad number " + s);
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // Catches what the character check lets through: "1.2.3" stops strtod at ".3", and a lone "-"
    // is not converted at all.
    if (*end) fail(line, "bad number " + s);
    return v;
  }

  // The family a sample name belongs to, given the type of the open family.
  static bool belongs(const std::string& sample, const std::string& family, const std::string& type) {
    // For a histogram "x" the samples are x_bucket, x_sum and x_count; a plain "x" is refused.
    if (type == "histogram")
      return sample == family + "_bucket" || sample == family + "_sum" || sample == family + "_count";
    return sample == family;
  }

  void parse(std::string_view text) {
    // With a line feed at the end, the search for one in the loop below cannot fail. An empty text
    // passes and gives no families.
    if (!text.empty() && text.back() != '\n') fail(0, "the text does not end with a line feed");
    std::string current;  // the open family
    std::set<std::string> closed;
    std::set<std::pair<std::string, LabelSet>> seen;
    size_t lineNo = 0;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl - pos);
      pos = nl + 1;
      ++lineNo;
      if (line.empty()) fail(lineNo, "empty line");
      if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
        // Both prefixes are 7 characters long and differ first at index 2, 'H' or 'T'.
        bool help = line[2] == 'H';
        std::string_view rest = line.substr(7);
        size_t sp = rest.find(' ');
        if (sp == std::string_view::npos) fail(lineNo, "no text after the name");
        std::string name(rest.substr(0, sp));
        std::string_view body = rest.substr(sp + 1);
        if (!metricName(name)) fail(lineNo, "bad metric name " + name);
        // The second of a family's two header lines has the name already open and passes by; a new
        // name closes the open family, which may not come back later.
        if (name != current) {
          if (closed.count(name) || families_.count(name)) fail(lineNo, "family " + name + " seen before");
          if (!current.empty()) closed.insert(current);
          current = name;
        }
        Family& f = families_[name];
        // Both header lines must come before the first sample, in either order.
        if (!f.samples.empty()) fail(lineNo, "HELP or TYPE after samples");
        if (help) {
          if (!f.help.empty()) fail(lineNo, "second HELP");
          std::string out;
          for (size_t i = 0; i < body.size(); ++i) {
            if (body[i] != '\\') {
              out += body[i];
              continue;
            }
            if (++i == body.size()) fail(lineNo, "lone backslash in HELP");
            if (body[i] == '\\')
              out += '\\';
            else if (body[i] == 'n')
              out += '\n';
            else
              fail(lineNo, "bad escape in HELP");
          }
          // An empty text could not be told from a HELP line that is still to come.
          if (out.empty()) fail(lineNo, "empty HELP");
          f.help = out;
        } else {
          if (!f.type.empty()) fail(lineNo, "second TYPE");
          static const std::set<std::string_view> types = {"counter", "gauge", "histogram", "summary",
                                                           "untyped"};
          if (!types.count(body)) fail(lineNo, "bad type " + std::string(body));
          f.type = body;
        }
        continue;
      }
      if (line.starts_with('#')) fail(lineNo, "comment other than HELP or TYPE");

      Sample s;
      size_t i = 0;
      while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
      s.name = line.substr(0, i);
      if (!metricName(s.name)) fail(lineNo, "bad metric name " + s.name);
      if (i < line.size() && line[i] == '{') {
        ++i;
        while (true) {
          // Reached at the start and after a comma, so both "{}" and a comma before the closing
          // brace are accepted.
          if (i < line.size() && line[i] == '}') {
            ++i;
            break;
          }
          size_t eq = line.find('=', i);
          if (eq == std::string_view::npos) fail(lineNo, "label without '='");
          std::string ln(line.substr(i, eq - i));
          if (!labelName(ln)) fail(lineNo, "bad label name " + ln);
          i = eq + 1;
          if (i >= line.size() || line[i] != '"') fail(lineNo, "label value not quoted");
          ++i;
          std::string v;
          // Leaves i on the closing quote. An escaped quote is consumed by the step past the
          // backslash and so does not end the value.
          for (;; ++i) {
            if (i >= line.size()) fail(lineNo, "label value not closed");
            char c = line[i];
            if (c == '"') break;
            if (c != '\\') {
              v += c;
              continue;
            }
            if (++i >= line.size()) fail(lineNo, "lone backslash");
            if (line[i] == '\\')
              v += '\\';
            else if (line[i] == '"')
              v += '"';
            else if (line[i] == 'n')
              v += '\n';
            else
              fail(lineNo, "bad escape in a label value");
          }
          ++i;
          if (s.labels.count(ln)) fail(lineNo, "label " + ln + " twice");
          // Prometheus treats an empty label value as if the label were absent, so two spellings
          // of one series could slip past the duplicate check.
          if (v.empty()) fail(lineNo, "empty label value for " + ln + " (leave the label out)");
          s.labels[ln] = v;
          if (i < line.size() && line[i] == ',') {
            ++i;
            continue;
          }
          if (i < line.size() && line[i] == '}') {
            ++i;
            break;
          }
          fail(lineNo, "expected ',' or '}'");
        }
      }
      if (i >= line.size() || line[i] != ' ') fail(lineNo, "no space before the value");
      std::string value(line.substr(i + 1));
      if (value.find(' ') != std::string::npos) fail(lineNo, "a timestamp or trailing text");
      s.value = number(lineNo, value);
      if (current.empty()) fail(lineNo, "sample before any TYPE");
      Family& f = families_[current];
      if (f.type.empty() || f.help.empty()) fail(lineNo, "sample of a family without HELP and TYPE");
      if (!belongs(s.name, current, f.type)) fail(lineNo, s.name + " is not of family " + current);
      // Labels are compared as a sorted map, so the same labels in another order count as the same
      // series.
      if (!seen.insert({s.name, s.labels}).second) fail(lineNo, "series seen twice: " + s.name);
      // Written as !(value >= 0) so that NaN is refused too. A histogram's _sum is left out, as
      // observed values may be negative.
      if ((f.type == "counter" || s.name.ends_with("_count") || s.name.ends_with("_bucket")) &&
          !(s.value >= 0))
        fail(lineNo, "negative count");
      if (f.type == "histogram") {
        // Without le, the buckets, sum and count of one series share a key: x_bucket{a="1",le="5"}
        // and x_sum{a="1"} both go to x with a="1".
        LabelSet rest = s.labels;
        auto& h = histograms_[{current, [&] {
                                 rest.erase("le");
                                 return rest;
                               }()}];
        if (s.name.ends_with("_bucket")) {
          auto le = s.labels.find("le");
          if (le == s.labels.end()) fail(lineNo, "bucket without le");
          double bound = number(lineNo, le->second);
          if (!h.buckets.empty()) {
            // Bounds 0.1, 0.5, +Inf with counts 2, 5, 5 pass: bounds must grow, while counts may
            // stay equal. The negated comparison also refuses NaN as a later bound.
            if (!(bound > h.buckets.back().first)) fail(lineNo, "bucket bounds not increasing");
            if (s.value < h.buckets.back().second) fail(lineNo, "buckets not cumulative");
          }
          h.buckets.emplace_back(bound, s.value);
        } else if (s.labels.count("le")) {
          fail(lineNo, "le on a sum or count");
        } else if (s.name.ends_with("_sum")) {
          h.sum = s.value;
        } else {
          h.count = s.value;
        }
      }
      f.samples.push_back(std::move(s));
    }
    // Samples are already refused without both header lines, so this finds families that have one
    // of them and no samples.
    for (const auto& [name, f] : families_)
      if (f.type.empty() || f.help.empty()) fail(lineNo, name + " lacks HELP or TYPE");
    // Done last because _sum and _count may stand before or after the buckets.
    for (const auto& [key, h] : histograms_) {
      const std::string what = key.first + " histogram: ";
      if (h.buckets.empty() || !std::isinf(h.buckets.back().first))
        throw std::runtime_error(what + "no +Inf bucket");
      if (h.buckets.back().second != h.count) throw std::runtime_error(what + "_count differs from +Inf");
      // The comparison above cannot show a missing line: with no observations, an absent _count is
      // 0 and equals the +Inf bucket.
      if (!seen.count({key.first + "_sum", key.second})) throw std::runtime_error(what + "no _sum");
      if (!seen.count({key.first + "_count", key.second})) throw std::runtime_error(what + "no _count");
    }
  }

  std::map<std::string, Family> families_;
  // Keyed by family name and labels without le. A histogram family without samples has no entry
  // here.
  std::map<std::pair<std::string, LabelSet>, HistogramSeries> histograms_;
};

}  // namespace kestrova::testing
