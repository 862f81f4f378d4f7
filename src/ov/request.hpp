#pragma once

// Pieces shared by the statistics and editor-list requests: the request URL
// built from the base URL, and the form encoding of query parameters.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "base/url.hpp"

namespace kestrova::ov {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// name=value pairs joined with '&', ordered by name (byte order; values of
// one name keep their order). Letters, digits and "-_.~" stay, a space
// becomes '+', every other byte %XX with upper-case hex digits.
std::string encodeForm(QueryParams params);

// The base URL with every trailing '/' removed from its path and `suffix`
// appended. Scheme, user, host, query and fragment stay as they are.
base::Url withPathSuffix(const base::Url& base, std::string_view suffix);

// The URL of a request to the server: `suffix` appended to the base URL's
// path as withPathSuffix does and, when `params` has any, the query replaced
// by their form encoding. An error "invalid base URL: ..." when the base URL
// does not parse.
base::Expected<base::Url> requestUrl(std::string_view baseUrl, std::string_view suffix, QueryParams params);

struct GetResult;

// Why a request failed, told twice: the process log line, which names the
// request (`label`) and its URL as shown, and the description its result
// carries to the client. In the log line each value is cut to its first
// 64 KiB (base::clipForLog); the description is whole.
struct RequestFailure {
  std::string log;
  std::string description;
};

// The failure of the exchange itself, if there was one: no answer, an HTTP
// status other than 200, or a body cut short.
std::optional<RequestFailure> exchangeFailure(const GetResult& g, std::string_view label,
                                              std::string_view url, int64_t ms);

// An answer that arrived whole but whose `part` ("response", "result block",
// `block "<name>"`) did not decode; the log line shows the body.
RequestFailure decodeFailure(std::string_view label, std::string_view url, int64_t ms, std::string_view part,
                             std::string_view message, std::string_view body);

// Whole milliseconds, truncated toward zero.
inline int64_t wholeMs(std::chrono::nanoseconds d) { return d.count() / 1000000; }

}  // namespace kestrova::ov
