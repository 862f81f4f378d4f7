#pragma once

// What a handler is asked: the client's request as the provider needs it,
// already taken out of whatever protocol carried it.

#include <string>

#include "srv/progress.hpp"

namespace kestrova::srv {

struct ToolRequest {
  std::string sessionId;  // empty for the stdio session
  std::string name;
  // The arguments exactly as the client wrote them: empty when absent,
  // "null" when null, white space and line breaks inside kept. Decoding them
  // is the tool's own business, so that it can word its own errors.
  std::string arguments;
  Progress progress = {};  // silent unless the client asked for progress
};

struct ResourceRequest {
  std::string sessionId;
  std::string uri;  // as the client sent it, not percent-decoded
  Progress progress = {};
};

}  // namespace kestrova::srv
