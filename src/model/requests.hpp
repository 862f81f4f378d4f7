#pragma once

// What a handler is asked: the client's request, already taken out of
// whatever protocol revision and transport carried it.

#include <memory>
#include <string>

#include "model/caller.hpp"
#include "model/request_channel.hpp"

namespace kestrova::model {

struct CallToolRequest {
  std::string sessionId;  // empty for the stdio session
  std::string name;
  // The "arguments" member exactly as the client wrote it: empty when absent,
  // "null" when null, white space and line breaks inside kept. Decoding them
  // is the tool's own business, so that it can word its own errors.
  std::string arguments;
  // Notifications about this request; null when the transport offers none.
  std::shared_ptr<RequestChannel> channel = nullptr;
  CallerRef caller = anonymousCaller();

  Progress progress() const { return Progress(channel); }
};

struct ReadResourceRequest {
  std::string sessionId;
  std::string uri;  // as the client sent it, not percent-decoded
  std::shared_ptr<RequestChannel> channel = nullptr;
  CallerRef caller = anonymousCaller();

  Progress progress() const { return Progress(channel); }
};

}  // namespace kestrova::model
