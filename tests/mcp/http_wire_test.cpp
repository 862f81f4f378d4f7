// What a client reads from the Streamable HTTP transport, byte for byte:
// status lines, header names, their order and values, bodies, chunking and
// the event-stream framing, for each kind of answer the transport writes.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "base/strings.hpp"
#include "mcp/http/server.hpp"
#include "mcp/server.hpp"
#include "support/http_client.hpp"

namespace {

using namespace kestrova;
using namespace kestrova::mcp;
using namespace std::chrono_literals;
using base::cat;

// Runs a real server on a thread of its own for as long as the object lives. The thread starts in
// the constructor's body, not in the initialiser list, because it uses `server_` and `stop_` and
// writes `result_`, which is declared after `thread_` and must be built by then.
class WireServer {
 public:
  explicit WireServer(http::AccessPolicy access = {})
      : server_(Implementation{"kestrova-mcp", "test"}, ServerOptions{"", nullptr}) {
    auto echo = server_.addTool(
        {"echo", "", "Echoes its arguments.", R"({"type":"object"})", ""},
        [](std::stop_token, const CallToolRequest& req) -> base::Expected<CallToolResult, RpcError> {
          // The arguments go back as the text they came in, so a call with {"a":1} must show that
          // object as an escaped string in the answer.
          return textResult(req.arguments);
        });
    EXPECT_TRUE(echo);
    // Answered from a text kept for good, which the answer does not copy.
    auto doc = server_.addTool(
        {"doc", "", "A kept document.", R"({"type":"object"})", ""},
        [](std::stop_token, const CallToolRequest&) -> base::Expected<CallToolResult, RpcError> {
          // The quotes are there on purpose: even a text that is not copied must go out escaped,
          // as \"document\" inside the JSON string.
          static const std::string text = "a kept \"document\"";
          return model::lastingTextResult(text);
        });
    EXPECT_TRUE(doc);
    std::promise<uint16_t> listening;
    auto ready = listening.get_future();
    // The promise moves into the closure, which must be mutable because setting a value changes
    // it. `onListening` holds a reference to that promise; this works because `serve` runs inside
    // the closure, so the promise outlives the call.
    thread_ = std::thread([this, access = std::move(access), p = std::move(listening)]() mutable {
      http::ServeOptions o;
      o.onListening = [&p](uint16_t port) { p.set_value(port); };
      o.stop = stop_.get_token();
      o.access = std::move(access);
      // Port 0 lets the system pick a free port, so tests running side by side do not compete for
      // one. The real number comes back through `onListening`.
      result_ = http::serve(server_, "127.0.0.1:0", std::move(o));
      // If the server fails before it listens, the constructor still gets a value, port 0, rather
      // than a broken promise.
      if (!result_) p.set_value(0);
    });
    // Waits for the serving thread to report its port, so a test that has built a WireServer can
    // connect at once without retrying.
    port_ = ready.get();
  }
  ~WireServer() {
    // The stop must come before the join: the join waits for `serve` to return, and the stop token
    // is how this class asks it to.
    stop_.request_stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  Server server_;
  std::stop_source stop_;
  std::thread thread_;
  base::Expected<void> result_;
  uint16_t port_ = 0;
};

// Sends `request` on a new connection and reads until `expected.size()`
// bytes came (or the server closed, or a few seconds passed); then tells
// whether the server closed the connection after them.
struct Exchange {
  std::string bytes;
  bool closed = false;
};

// `expected` ends the reading early, so an answer on a connection that stays open need not wait
// for the deadline. Bytes past that count which arrive in the same read are kept, and make the
// caller's comparison differ.
Exchange exchange(uint16_t port, const std::string& request, size_t expected) {
  Exchange out;
  int fd = support::connectTo(port);
  EXPECT_GE(fd, 0);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  char buf[65536];
  while (out.bytes.size() < expected && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms, so the loop looks at the deadline again even when nothing
    // arrives. A timeout (0) and a failed poll (-1) both go round again.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is the server's orderly close and a negative result is a read error; both count as
    // closed.
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  if (!out.closed) {
    // The bytes are in, but the close may come slightly later, so it gets 300 ms. An open
    // connection uses up that whole wait and reports false; a readable socket that yields no bytes
    // reports true.
    pollfd p{fd, POLLIN, 0};
    out.closed = ::poll(&p, 1, 300) == 1 && ::recv(fd, buf, sizeof buf, 0) <= 0;
  }
  ::close(fd);
  return out;
}

// The bytes with each session identifier named in a head replaced by "<id>".
std::string maskSessionIds(std::string bytes) {
  constexpr std::string_view name = "Mcp-Session-Id: ";
  for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    const size_t start = at + name.size();
    size_t end = start;
    // Takes the longest run of A to Z and 2 to 7, the base32 alphabet, and so stops at the
    // carriage return that ends the header line.
    while (end < bytes.size() &&
           ((bytes[end] >= 'A' && bytes[end] <= 'Z') || (bytes[end] >= '2' && bytes[end] <= '7')))
      ++end;
    // An identifier of another length stays as it is, so the comparison with "<id>" fails and
    // shows the real bytes. The mask thus checks the form of the identifier while ignoring its
    // value.
    if (end - start == 26) bytes.replace(start, 26, "<id>");
  }
  return bytes;
}

// Begins after the status line, since refusals with different codes (400, 401, 405) share these
// two headers. `streamHead` includes its status line, as both streamed answers are 200.
const std::string textHead = "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
const std::string streamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache, no-transform\r\n"
    "Connection: keep-alive\r\n";

// Each case gets a new connection to one shared server. Lengths are mostly computed from the
// expected bodies, so a changed text needs no recounting, while header order and line ends are
// fixed by the literals.
TEST(HttpWire, EveryKindOfAnswerByteForByte) {
  WireServer srv;
  const std::string host = cat("Host: 127.0.0.1:", srv.port(), "\r\n");
  const std::string accept = "Accept: application/json, text/event-stream\r\n";
  // `more` goes between the other headers, so it must be whole lines, each ending in CRLF. The
  // length is taken from `body`, which keeps the two in step.
  auto post = [&](std::string_view version, std::string_view body, std::string_view more = "") {
    return cat("POST /mcp HTTP/", version, "\r\n", host, accept, more, "Content-Length: ", body.size(),
               "\r\n\r\n", body);
  };
  const std::string init = support::initialize();
  // The order of the members matters here, because the comparison is of bytes and not of parsed
  // JSON.
  const std::string initAnswer =
      R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"logging":{},"tools":{"listChanged":true}},)"
      R"("protocolVersion":"2025-06-18","serverInfo":{"name":"kestrova-mcp","version":"test"}}})";
  const std::string event = "event: message\ndata: " + initAnswer + "\n\n";
  // Chunked, the answer is one chunk holding the whole event, then the last chunk.
  std::string chunkSize;
  // Builds the size in lower-case hexadecimal, lowest digit first, putting each new digit in
  // front. For a size of 202, 202 & 15 is 10, giving "a"; then 202 >> 4 is 12, giving "ca".
  for (size_t n = event.size(); n; n >>= 4) chunkSize.insert(chunkSize.begin(), base::hexLower[n & 15]);
  const std::string statelessCall =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"a":1},)"
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})";
  // The headers repeat the version, method and tool name that the body carries. `docHeaders` does
  // the same for the other tool, so the two must be edited together with their calls.
  const std::string statelessHeaders =
      "Mcp-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: echo\r\n";
  const std::string statelessAnswer =
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"a\":1}"}],"resultType":"complete",)"
      R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"kestrova-mcp","version":"test"}}}})";
  const std::string docCall =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"doc","arguments":{},)"
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})";
  const std::string docHeaders =
      "Mcp-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: doc\r\n";
  const std::string docAnswer =
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"a kept \"document\""}],"resultType":"complete",)"
      R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"kestrova-mcp","version":"test"}}}})";
  const std::string getText = "Accept must contain 'text/event-stream' for GET requests\n";

  struct Case {
    const char* name;
    std::string request;
    std::string response;  // "<id>" stands for a session identifier
    // True for the two HTTP/1.0 requests and the malformed head. The HTTP/1.0 stream has neither a
    // length nor chunks, so the close is what marks its end. The HEAD answer announces 19 bytes of
    // body but must send none of them.
    bool closed;
  } cases[] = {
      {"plain-text refusal", cat("GET /mcp HTTP/1.1\r\n", host, "\r\n"),
       cat("HTTP/1.1 400 Bad Request\r\n", textHead, "Content-Length: ", getText.size(), "\r\n\r\n", getText),
       false},
      {"HEAD: the head alone", cat("HEAD /mcp HTTP/1.1\r\n", host, accept, "\r\n"),
       cat("HTTP/1.1 405 Method Not Allowed\r\n", textHead,
           "Content-Length: 19\r\nAllow: GET, POST, DELETE\r\n\r\n"),
       false},
      {"HTTP/1.0 closes", cat("GET /mcp HTTP/1.0\r\n", host, "\r\n"),
       cat("HTTP/1.1 400 Bad Request\r\n", textHead, "Content-Length: ", getText.size(),
           "\r\nConnection: close\r\n\r\n", getText),
       true},
      {"malformed head", "GARBAGE\r\n\r\n",
       cat("HTTP/1.1 400 Bad Request\r\n", textHead,
           "Content-Length: 23\r\nConnection: close\r\n\r\nmalformed HTTP request\n"),
       true},
      {"notification", post("1.1", support::initialized),
       "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n", false},
      {"session-based answer, chunked", post("1.1", init),
       cat(streamHead, "Mcp-Session-Id: <id>\r\nTransfer-Encoding: chunked\r\n\r\n", chunkSize, "\r\n", event,
           "\r\n0\r\n\r\n"),
       false},
      {"session-based answer, HTTP/1.0", post("1.0", init),
       cat(streamHead, "Mcp-Session-Id: <id>\r\n\r\n", event), true},
      {"stateless JSON answer", post("1.1", statelessCall, statelessHeaders),
       cat("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ", statelessAnswer.size(),
           "\r\n\r\n", statelessAnswer),
       false},
      {"stateless JSON answer from a kept text", post("1.1", docCall, docHeaders),
       cat("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ", docAnswer.size(),
           "\r\n\r\n", docAnswer),
       false},
      {"100-continue", post("1.1", support::initialized, "Expect: 100-continue\r\n"),
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange got = exchange(srv.port(), c.request, c.response.size());
    EXPECT_EQ(maskSessionIds(got.bytes), c.response);
    EXPECT_EQ(got.closed, c.closed);
  }
}

// The request has no Authorization header and no Accept header either. The same lack of Accept
// earns a 400 in the test above, so a 401 here also shows that the token is checked first. The
// connection stays open, leaving the client free to try again on it.
TEST(HttpWire, ChallengeOfAMissingToken) {
  WireServer srv(http::AccessPolicy{"s3cret", {}, nullptr, {}});
  const std::string text = "Unauthorized\n";
  const std::string expected = cat("HTTP/1.1 401 Unauthorized\r\n", textHead, "Content-Length: ", text.size(),
                                   "\r\nWWW-Authenticate: Bearer\r\n\r\n", text);
  Exchange got = exchange(srv.port(), cat("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:", srv.port(), "\r\n\r\n"),
                          expected.size());
  EXPECT_EQ(got.bytes, expected);
  EXPECT_FALSE(got.closed);
}

}  // namespace
