// The URI template matcher: every expansion of a valid template (values of
// unreserved characters, commas and percent escapes in its simple
// expressions) matches it; and a template without expressions matches exactly
// its own text.
//
// Input: the template, then one value per line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "mcp/uri_template.hpp"

using namespace kestrova;
using kestrova::fuzz::check;

namespace {

bool allowedInValue(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == ',';
}

// The line's bytes as a value an expression may expand to: other bytes are
// percent-escaped, as an expansion escapes them.
std::string asValue(std::string_view line) {
  static const char hex[] = "0123456789ABCDEF";
  std::string v;
  for (unsigned char c : line) {
    if (allowedInValue(c)) {
      v += static_cast<char>(c);
    } else {
      v += '%';
      v += hex[c >> 4];
      v += hex[c & 15];
    }
  }
  return v;
}

// The template with its expressions replaced by the values in turn (the
// last value again when they run out); nullopt when an expression has an
// operator, which the matcher does not expand.
std::optional<std::string> expand(std::string_view tmpl, const std::vector<std::string>& values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] != '{') {
      out += tmpl[i++];
      continue;
    }
    size_t close = tmpl.find('}', i);
    if (close == std::string_view::npos || close == i + 1) return std::nullopt;
    if (std::string_view("+#./;?&=,!@|").find(tmpl[i + 1]) != std::string_view::npos) return std::nullopt;
    if (!values.empty()) out += values[std::min(next++, values.size() - 1)];
    i = close + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view tmpl = in.substr(0, nl);
  std::vector<std::string> values;
  while (nl != std::string_view::npos && values.size() < 16) {
    in.remove_prefix(nl + 1);
    nl = in.find('\n');
    values.push_back(asValue(in.substr(0, nl)));
  }

  // Templates are validated when they are registered; the matcher only
  // ever sees valid ones.
  if (!mcp::validateUriTemplate(tmpl)) return 0;
  if (tmpl.find('{') == std::string_view::npos) {
    check(mcp::matchUriTemplate(tmpl, tmpl), "a template without expressions does not match itself");
    for (const auto& v : values)
      check(mcp::matchUriTemplate(tmpl, v) == (v == tmpl),
            "a template without expressions matches another text", v);
    return 0;
  }
  if (auto uri = expand(tmpl, values))
    check(mcp::matchUriTemplate(tmpl, *uri), "an expansion does not match its template", *uri);
  return 0;
}
