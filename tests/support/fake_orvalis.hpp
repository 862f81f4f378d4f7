#pragma once

// A stand-in for the Orvalis analytics server: a real HTTP/1.1 server on a
// loopback port that answers the queue editor and the two statistics pages
// the way the real one does, and can be scripted per path to misbehave
// (odd statuses, slow or missing answers, cut bodies, redirects). Tests,
// benchmarks and the demo program talk to it over real sockets, so the
// client's whole HTTP stack is exercised.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrova::testing {

using Row = std::map<std::string, std::string>;

struct FakeResponse {  // a scripted answer for one path (the path after the base path)
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  int delayMs = 0;           // wait before answering (headers)
  bool neverAnswer = false;  // accept and read the request, never answer (until the server stops)
  long cutAfterBytes =
      -1;  // send headers with the full Content-Length, then only this many body bytes, then close
  std::string redirectTo;  // when set: answer `status` (302 when left at 200) with Location: redirectTo
                           // (pointing it at its own path makes a redirect loop)

  // Ways to misbehave below the HTTP level; `status` and `contentType` still
  // shape the headers where headers are sent.
  bool resetAtCut = false;         // with cutAfterBytes: end with a reset (RST) instead of a close
  int dripMs = 0;                  // send the headers, then `body` one byte every dripMs milliseconds
  std::string raw;                 // when set: send these bytes as they are, not HTTP, then close
  uint64_t streamBytes = 0;        // when set: a body of this many 'x' bytes, written as it goes, never held
  bool streamUnannounced = false;  // with streamBytes: no Content-Length; the body ends with the connection
  int64_t announcedLength = -1;    // when set: the Content-Length sent, whatever `body` holds; after the
                                   // body the connection stays open and silent (until the server stops)
};

struct RecordedRequest {
  std::string method, target;                  // target as sent: path and raw query
  std::map<std::string, std::string> headers;  // names in lower case; repeated fields joined with ", "
  uint64_t connection = 0;                     // the connection it came on, numbered from 1 as accepted
};

struct TlsServerFiles {
  std::string certFile;      // PEM: the server's certificate (chain)
  std::string keyFile;       // PEM: its private key
  std::string clientCaFile;  // when set: a client certificate signed by this CA is required
};

class FakeOrvalis {
 public:
  // Thrown by a BlockRows hook for a block the server does not know. The
  // whole statistics answer then becomes a 200 whose result has Status "KO"
  // and the exception's text as Description, with no blocks: a well-formed
  // refusal, not a broken exchange.
  struct UnknownBlock : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // Rows of one data block of a statistics answer, from the form-decoded
  // query: "queues" split at '|', and "from" and "to" (both empty for the
  // real-time page). Called on the server's threads, possibly at once from
  // several of them; UnknownBlock becomes a "KO" answer, any other
  // exception a 500 answer.
  using BlockRows =
      std::function<std::vector<Row>(const std::string& block, const std::vector<std::string>& queues,
                                     const std::string& from, const std::string& to)>;

  struct Options {
    std::string user = "robot";
    std::string password = "secret";
    std::string basePath = "";
    std::string host = "127.0.0.1";
    uint16_t port = 0;             // 0: the system picks a free port
    int threads = 2;               // threads running the connections
    bool scriptsNeedAuth = false;  // scripted paths check the credentials too
    BlockRows blockRows;           // null: a small generic sample per block
    int statsDelayMs = 0;          // wait before answering every statistics request
    std::string slowBlock;         // non-empty: the wait applies only to requests naming this block
    // When set, the server speaks HTTPS on `host` (the plain HTTP server
    // behind it moves to a loopback port of its own) and baseUrl says https.
    std::optional<TlsServerFiles> tls;
  };

  FakeOrvalis();                      // with the default Options
  explicit FakeOrvalis(Options opt);  // starts serving before returning; throws when it cannot listen
  ~FakeOrvalis();                     // stops, joins, closes every connection (also never-answering ones)
  FakeOrvalis(const FakeOrvalis&) = delete;
  FakeOrvalis& operator=(const FakeOrvalis&) = delete;

  uint16_t port() const;        // the one clients connect to (the TLS one in TLS mode)
  std::string baseUrl() const;  // "http://<host>:<port><basePath>", or https:// in TLS mode

  void script(const std::string& path,
              FakeResponse r);  // e.g. "/queue/jsonEditorApi.do"; overrides the default
  void clearScripts();
  void setQueueRows(std::vector<Row> rows);  // rows of the queue editor

  std::vector<RecordedRequest> requests() const;  // thread-safe copy, in arrival order
  size_t requestCount() const;
  // Waits until at least n requests have arrived (recorded before any
  // scripted delay or hang); false when `limit` passed first. A test that
  // must act while its request is in the server's hands waits on this
  // instead of sleeping.
  bool waitForRequests(size_t n, std::chrono::milliseconds limit) const;

  // The rows the queue editor answers with until setQueueRows replaces them.
  static std::vector<Row> defaultQueueRows();
  // The generic sample used when Options::blockRows is null.
  static std::vector<Row> sampleRows(const std::string& block, const std::vector<std::string>& queues,
                                     const std::string& from, const std::string& to);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::testing
