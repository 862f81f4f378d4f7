#include "ov/request.hpp"

#include <algorithm>

namespace kestrova::ov {
namespace {

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string encodeForm(QueryParams params) {
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    base::appendQueryEscaped(out, name);
    out += '=';
    base::appendQueryEscaped(out, value);
  }
  return out;
}

base::Url withPathSuffix(const base::Url& base, std::string_view suffix) {
  base::Url u = base;
  u.path = trimSlashes(u.path);
  u.path += suffix;
  // An encoded form that differs from the default one (an escaped '/', say)
  // is kept, so the server sees the prefix as the operator wrote it.
  bool plainSuffix = std::all_of(suffix.begin(), suffix.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~' || c == '/';
  });
  if (!plainSuffix) u.rawPath.clear();
  if (!u.rawPath.empty()) {
    u.rawPath = trimSlashes(u.rawPath);
    u.rawPath += suffix;
  }
  return u;
}

}  // namespace kestrova::ov
