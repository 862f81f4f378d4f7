#pragma once

// Resources and resource templates as clients list them, with how long what
// a read returns stays good.

#include <cstdint>
#include <optional>
#include <string>

namespace kestrova::model {

// How long a client may keep what a read returns, and whether caches shared
// between callers may hold it (the stateless revision tells clients so).
struct CacheHint {
  int64_t ttlMs = 0;
  bool isPrivate = false;
};

// What the back end fetches with the caller's credentials may change any
// time and may differ between callers: kept half a minute, by that caller
// alone.
inline constexpr CacheHint perCallerCache{30000, true};

// Empty text stands for an absent optional field. A resource without a
// cache hint holds what never changes while the program runs (compiled-in
// text), and takes the server's hint for such things.
struct Resource {
  std::string uri;
  std::string name;
  std::string title;
  std::string description;
  std::string mimeType;
  std::optional<CacheHint> cache = {};
};

// uriTemplate is an RFC 6570 URI template such as "ov://datablocks/{block}".
struct ResourceTemplate {
  std::string uriTemplate;
  std::string name;
  std::string title;
  std::string description;
  std::string mimeType;
  std::optional<CacheHint> cache = {};  // as in Resource
};

}  // namespace kestrova::model
