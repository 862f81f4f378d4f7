#pragma once

// Pieces shared by the statistics and editor-list requests: the request URL
// built from the base URL, and the form encoding of query parameters.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Whole milliseconds, truncated toward zero.
inline int64_t wholeMs(std::chrono::nanoseconds d) { return d.count() / 1000000; }

}  // namespace kestrova::ov
