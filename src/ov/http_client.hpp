#pragma once

// The HTTP client the Orvalis client sends its requests through. The default
// one is built on libcurl; tests may put their own in its place.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/expected.hpp"

namespace kestrova::ov {

struct HttpRequest {
  // Absolute URL, sent as given. It must not carry a user or password: those
  // go in an Authorization header.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
};

struct HttpResponse {
  int status = 0;                        // of the final answer, after redirects
  std::string body;                      // every byte read, also when the read failed part-way
  std::optional<base::Error> readError;  // the body could not be read to its end
};

// Safe for concurrent use by any number of threads.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends one GET and reads the whole answer. Fails when no answer arrives:
  // the request cannot be sent, the connection fails before the final
  // answer's headers are in, or `stop` is requested ("context canceled").
  // Error texts give the cause alone (the caller names the request) and never
  // show credentials. A stop request ends the exchange within ~100 ms, at
  // any stage; when it comes while the body is read, the answer is returned
  // with the bytes so far and readError set.
  virtual base::Expected<HttpResponse> get(std::stop_token stop, const HttpRequest& req) = 0;

  // The process-wide client: reuses connections across calls and threads,
  // follows redirects, has no overall time-out and honours the proxy
  // environment variables. libcurl is set up on first use.
  static std::shared_ptr<HttpClient> defaultClient();
};

}  // namespace kestrova::ov
