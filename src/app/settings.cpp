#include "app/settings.hpp"

#include <cstdlib>
#include <string_view>

namespace kestrova::app {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

const char* processEnvironment(const char* name) { return std::getenv(name); }

mcp::http::AccessPolicy accessPolicyFromEnvironment(const Environment& env) {
  mcp::http::AccessPolicy p;
  if (const char* t = env("KESTROVA_HTTP_TOKEN")) p.token = t;
  if (const char* h = env("KESTROVA_ALLOWED_HOSTS")) {
    std::string_view rest = h;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.size() >= 2 && item.front() == '[' && item.back() == ']')
        item = item.substr(1, item.size() - 2);
      if (!item.empty()) p.allowedHosts.push_back(lower(item));
    }
  }
  return p;
}

}  // namespace kestrova::app
