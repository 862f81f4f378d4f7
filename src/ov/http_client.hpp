#pragma once

// The HTTP client the Orvalis client sends its requests through. The default
// one is built on libcurl; tests may put their own in its place.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/expected.hpp"
#include "ov/exchange_observer.hpp"

namespace kestrova::ov {

struct HttpRequest {
  // Absolute URL, sent as given. It must not carry a user or password: those
  // go in an Authorization header.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  RequestKind kind = RequestKind::Other;                     // told to the observer only

  // While the exchange waits, `tick` is called every `tickEvery` from its
  // start with the time waited so far and the body bytes received so far,
  // never after `done`. It runs on the client's own thread and must be short.
  // Off when `tickEvery` is zero or `tick` is null.
  std::chrono::nanoseconds tickEvery{0};
  std::function<void(std::chrono::nanoseconds waited, uint64_t received)> tick = nullptr;
};

struct HttpResponse {
  int status = 0;                        // of the final answer, after redirects
  std::string body;                      // every byte read, also when the read failed part-way
  std::optional<base::Error> readError;  // the body could not be read to its end
  // The answer's part of the client's bound on answer memory
  // (HttpClientOptions::maxAnswerMemory), counted until the last copy of
  // it is dropped: a caller keeps it for as long as it holds what it makes
  // of the body. Null when nothing was counted.
  std::shared_ptr<void> answerMemory;
};

// How the client trusts HTTPS servers and shows itself to them. Paths are
// handed to libcurl as they are: the caller checks beforehand that the files
// can be read, so that a mistake shows at start rather than on the first call.
struct TlsOptions {
  std::string caFile;      // PEM bundle that replaces the system's trusted authorities; empty: the system's
  std::string clientCert;  // PEM certificate for mutual TLS; empty: none
  std::string clientKey;   // PEM private key of clientCert, not encrypted
  bool insecure = false;   // no check of the server's certificate nor of its name
};

// What bounds every exchange; zero turns a bound off.
struct HttpClientOptions {
  size_t maxConnections = 64;  // exchanges at once; the rest wait in a queue
  std::chrono::duration<double> connectTimeout{10};
  std::chrono::duration<double> stallTimeout{300};  // no byte received for this long
  std::chrono::duration<double> totalTimeout{0};    // the whole exchange
  uint64_t maxBody = uint64_t{256} << 20;           // bytes of the answer's body
  TlsOptions tls;
  // Hears of every exchange; none by default.
  std::shared_ptr<ExchangeObserver> observer = nullptr;
  // Bytes of answers held at once, over all exchanges: while the answers
  // still held reach it, new exchanges wait in the queue. Each answer counts
  // from its first body byte, as its announced length or its bytes so far,
  // whichever is more, until its HttpResponse::answerMemory is dropped. One
  // exchange starts whenever nothing is held, however large its answer.
  uint64_t maxAnswerMemory = uint64_t{1} << 30;
  // A redirect of an https request may lead only to https: for documents
  // whose worth is where they came from, such as signing keys.
  bool redirectsStayOnTls = false;
};

// Safe for concurrent use by any number of threads.
class HttpClient {
 public:
  using Done = std::function<void(base::Expected<HttpResponse>)>;

  virtual ~HttpClient() = default;

  // Starts one GET and returns at once; `done` is called exactly once with
  // the whole answer, from any thread (also before start returns). It gets an
  // error when no answer arrives: the request cannot be sent, the connection
  // fails before the final answer's headers are in, or `stop` is requested
  // ("context canceled"). Error texts give the cause alone (the caller names
  // the request) and never show credentials. A stop request ends the
  // exchange at once, at any stage; when it comes while the body is read,
  // the answer is returned with the bytes so far and readError set.
  virtual void start(std::stop_token stop, HttpRequest req, Done done) = 0;

  // start(), waiting for its answer on the calling thread. Never call it from
  // a `done` of the same client: that thread is the one that would answer.
  base::Expected<HttpResponse> get(std::stop_token stop, const HttpRequest& req);

  // The process-wide client: reuses connections across calls and threads,
  // follows redirects and honours the proxy environment variables. libcurl is
  // set up on first use. Its bounds are set once, before first use; options
  // set later change nothing.
  static std::shared_ptr<HttpClient> defaultClient();
  static void setDefaultOptions(const HttpClientOptions& opts);

  // A client like the default one, with bounds, connections and a thread of
  // its own (the thread starts with the first exchange).
  static std::shared_ptr<HttpClient> create(const HttpClientOptions& opts);
};

}  // namespace kestrova::ov
