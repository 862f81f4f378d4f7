#include "ov/request.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "ov/orvalis.hpp"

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

base::Expected<base::Url> requestUrl(std::string_view baseUrl, std::string_view suffix, QueryParams params) {
  auto base = base::parseUrl(baseUrl);
  if (!base) return base::unexpected(base::Error(base::cat("invalid base URL: ", base.error().message)));
  base::Url url = withPathSuffix(*base, suffix);
  if (!params.empty()) {
    url.rawQuery = encodeForm(std::move(params));
    url.forceQuery = false;
  }
  return url;
}

// The log lines cut every value that can run long (an answer's body, a URL
// with a megabyte of queue ids, a message quoting either) to its first
// 64 KiB; the description that goes to the client stays whole.
std::optional<RequestFailure> exchangeFailure(const GetResult& g, std::string_view label,
                                              std::string_view url, int64_t ms) {
  using base::clipForLog;
  if (g.exchangeError)
    return RequestFailure{base::cat(label, ": GET ", clipForLog(url), " failed after ", ms,
                                    "ms: ", clipForLog(g.exchangeError->message)),
                          g.exchangeError->message};
  if (g.status != 200)
    return RequestFailure{base::cat(label, ": GET ", clipForLog(url), " returned HTTP ", g.status, " after ",
                                    ms, "ms; body: ", clipForLog(g.body)),
                          base::cat("unexpected HTTP status ", g.status)};
  if (g.readError)
    return RequestFailure{base::cat(label, ": GET ", clipForLog(url), " body read failed after ", ms,
                                    "ms: ", clipForLog(g.readError->message)),
                          base::cat("reading response: ", g.readError->message)};
  return std::nullopt;
}

RequestFailure decodeFailure(std::string_view label, std::string_view url, int64_t ms, std::string_view part,
                             std::string_view message, std::string_view body) {
  using base::clipForLog;
  return RequestFailure{
      base::cat(label, ": GET ", clipForLog(url), " ", clipForLog(part), " decode failed after ", ms,
                "ms: ", clipForLog(message), "\nbody: ", clipForLog(body)),
      base::cat("decoding ", part, ": ", message)};
}

}  // namespace kestrova::ov
