#pragma once

// Writes the Prometheus text exposition format, version 0.0.4: a "# HELP"
// and "# TYPE" line for each family, then its samples, one a line.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kestrova::app {

using Label = std::pair<std::string_view, std::string_view>;  // name, value; an empty value is left out

class Exposition {
 public:
  // Starts a family: `type` is counter, gauge, histogram or untyped.
  void family(std::string_view name, std::string_view type, std::string_view help);
  // `value` is written as it stands: one of the number forms below.
  void sample(std::string_view name, std::initializer_list<Label> labels, std::string_view value,
              std::initializer_list<Label> more = {});
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// "12", the form of an integer sample.
std::string integer(uint64_t v);
// Whole nanoseconds as seconds, exactly: "0.000123", "2", "1.5".
std::string nanosAsSeconds(uint64_t ns);
// A double in its shortest form that reads back the same; "+Inf", "-Inf", "NaN".
std::string real(double v);

}  // namespace kestrova::app
