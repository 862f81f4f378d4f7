// The Streamable HTTP transport, served in-process on a loopback port and
// driven by a real HTTP client (Beast) and by raw sockets for bad input.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "base/strings.hpp"
#include "json/value.hpp"
#include "mcp/http/server.hpp"
#include "mcp/http/session_table.hpp"
#include "mcp/server.hpp"
#include "support/http_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace kestrova;
using namespace kestrova::mcp;
using namespace std::chrono_literals;

// ---- the server under test ----

class LogCapture : public LogHandler {
 public:
  // Runs on whatever thread the server logs from while the test thread may be in sessions(), so
  // the record is copied in under the lock.
  void handle(const LogRecord& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  // The session_id attributes of records with this message.
  std::vector<std::string> sessions(std::string_view message) const {
    // Returns a copy in order of arrival with duplicates kept. Tests compare it with a one-element
    // vector, so a second connect or disconnect record that nobody expected makes them fail.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_)
      if (r.message == message)
        for (const auto& a : r.attrs)
          if (a.key == "session_id") out.push_back(a.value);
    return out;
  }

 private:
  // Mutable so that the const sessions() can lock it; it guards records_.
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

// A tool that waits until its request is cancelled and tells what it saw.
struct SlowProbe {
  // Guards both counters. They only grow, so a test waits for a running total: its second slow
  // call is awaited with n = 2, not 1.
  std::mutex mu;
  // The plain std::condition_variable has no wait that takes a stop_token, and the slow tool needs
  // one to be woken by a cancellation.
  std::condition_variable_any cv;
  int started = 0;
  int cancelled = 0;

  // The counter must be a member of this same probe, because mu is what protects it. It is passed
  // by reference and first read under the lock, so the caller need not hold anything. A total that
  // has already been reached returns true at once; false means the limit passed first.
  bool waitFor(int& counter, int n, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return counter >= n; });
  }
};

// Builds a server with two tools: echo answers at once, slow blocks until it is cancelled. The
// slow handler keeps a reference to the probe, so the probe must outlive the server and any call
// still running on it.
std::unique_ptr<Server> makeServer(std::shared_ptr<LogCapture> log, SlowProbe& probe) {
  auto server = std::make_unique<Server>(Implementation{"kestrova-mcp", "test"},
                                         ServerOptions{"Never guess names.", log});
  const std::string schema = R"({"type":"object"})";
  auto echo = server->addTool(
      {"echo", "", "Echoes its arguments.", schema, ""},
      [](std::stop_token, const CallToolRequest& req) -> base::Expected<CallToolResult, RpcError> {
        // The session identifier comes first, then a space, then the arguments as raw JSON text.
        // With an empty identifier the text begins with the space, which is why the stateless test
        // expects " {}".
        return textResult(base::cat(req.sessionId, " ", req.arguments));
      });
  auto slow = server->addTool(
      {"slow", "", "Waits to be cancelled.", schema, ""},
      [&probe](std::stop_token stop, const CallToolRequest&) -> base::Expected<CallToolResult, RpcError> {
        std::unique_lock lock(probe.mu);
        // Counted and announced while the lock is held. The lock is released only inside the wait
        // below, and that wait also notices a stop requested before it began, so a cancellation
        // sent as soon as a test sees the count is not lost.
        ++probe.started;
        probe.cv.notify_all();
        // The predicate is constantly false, so a notification from another call does not end the
        // wait; only a stop request or the 20 seconds do. The time limit lets the handler return
        // if a cancellation never arrives, so the test fails instead of hanging.
        probe.cv.wait_for(lock, stop, 20s, [] { return false; });
        // Tells a cancellation from a timeout: after a plain timeout the counter stays as it was
        // and the waiting test reports the failure.
        if (stop.stop_requested()) ++probe.cancelled;
        probe.cv.notify_all();
        return textResult("stopped");
      });
  // A tool that failed to register would otherwise show up later as a puzzling failure in some
  // unrelated test.
  EXPECT_TRUE(echo && slow);
  return server;
}

// Runs a server on its own thread for the lifetime of the object. The constructor returns once the
// port is known, so a test can connect right away; the destructor stops the server, joins the
// thread and checks that serving ended without an error.
class TestServer {
 public:
  explicit TestServer(http::AccessPolicy access = {})
      : log_(std::make_shared<LogCapture>()), server_(makeServer(log_, probe_)) {
    // The promise carries the chosen port from the server thread back to this constructor. It is
    // moved into the thread's lambda, which keeps it alive while serve() runs; onListening merely
    // refers to it there.
    std::promise<uint16_t> listening;
    auto ready = listening.get_future();
    thread_ = std::thread([this, access = std::move(access), p = std::move(listening)]() mutable {
      http::ServeOptions o;
      o.onListening = [&p](uint16_t port) { p.set_value(port); };
      o.stop = stop_.get_token();
      o.access = std::move(access);
      // Called from the server's side, hence the lock around the counter that waitClosed() and
      // closed() read from the test thread.
      o.onConnectionClosed = [this] {
        std::lock_guard lock(closedMu_);
        ++closed_;
        closedCv_.notify_all();
      };
      // Port 0 lets the system pick a free one, so tests running side by side do not collide.
      result_ = http::serve(*server_, "127.0.0.1:0", std::move(o));
      // If serve() fails before it listens, onListening has not run, and without this the
      // constructor would wait forever in ready.get(). The error itself is reported by the
      // destructor.
      if (!result_) p.set_value(0);
    });
    // Blocks until the server thread has delivered a port, or 0 after a failed start.
    port_ = ready.get();
  }
  ~TestServer() {
    // The order matters: the stop request makes serve() return, the join waits for that, and only
    // then may result_ be read, since the server thread writes it. Destroying a thread that is
    // still joinable would terminate the program.
    stop_.request_stop();
    thread_.join();
    EXPECT_TRUE(result_) << result_.error().message;
  }

  uint16_t port() const { return port_; }
  LogCapture& log() { return *log_; }
  SlowProbe& probe() { return probe_; }

  // Waits until the server has let go of `n` connections in all.
  bool waitClosed(size_t n, std::chrono::seconds limit) {
    // The count runs from the start of the server and does not drop, so n must include every
    // connection the test has made, also those of its setup clients. The predicate is checked
    // first, so closes that happened before the call are counted too.
    std::unique_lock lock(closedMu_);
    return closedCv_.wait_for(lock, limit, [&] { return closed_ >= n; });
  }
  size_t closed() {
    std::lock_guard lock(closedMu_);
    return closed_;
  }

 private:
  // The order of these members is the order of construction: makeServer() takes log_ and probe_,
  // so both must come before server_. Destruction runs backwards, so the server goes before the
  // probe its slow tool refers to.
  std::shared_ptr<LogCapture> log_;
  SlowProbe probe_;
  std::unique_ptr<Server> server_;
  std::mutex closedMu_;
  std::condition_variable closedCv_;
  size_t closed_ = 0;
  std::stop_source stop_;
  // Started in the constructor's body, when all members exist, including result_ below, which the
  // thread writes.
  std::thread thread_;
  base::Expected<void> result_;
  uint16_t port_ = 0;
};

// ---- a client ----

using namespace kestrova::support;

// Accepts 26 symbols from the 32-letter base32 alphabet, A to Z and 2 to 7. At 5 bits a symbol
// that is room for 130 bits. Lower case and the digits 0, 1, 8 and 9 are refused.
bool isSessionId(const std::string& id) {
  return id.size() == 26 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
         });
}

// ---- tests ----

TEST(HttpSessionId, AlphabetLengthAndSpread) {
  std::set<std::string> ids;
  std::set<char> symbols;
  // A thousand identifiers give 26,000 symbols, about 812 for each of the 32 if they are spread
  // evenly. A symbol that is missing from so many points to a generator that does not use the
  // whole alphabet, not to bad luck.
  for (int i = 0; i < 1000; ++i) {
    auto id = http::newSessionId();
    ASSERT_TRUE(id);
    ASSERT_TRUE(isSessionId(*id)) << *id;
    ids.insert(*id);
    symbols.insert(id->begin(), id->end());
  }
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_EQ(symbols.size(), 32u);  // every symbol of the alphabet turns up
}

// Which answer each request head and body leads to is the routing table's
// (http_routing_test.cpp); what only a connection shows is checked here: an
// unknown method as the real parser hands it over, the plain-text form of a
// refusal with its extra header, the 202 of a POST without requests, and
// that none of them costs the connection or the session.
TEST(HttpTransport, RefusalsAndAcceptedPostsOnOneConnection) {
  TestServer srv;
  Client setup(srv.port());
  const std::string live = openSession(setup);
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::string session;
    unsigned status;
    std::string text;  // the plain-text body without its line break
  } cases[] = {
      {"7 unknown method", "BREW", "", "", 405, "Method Not Allowed"},
      {"17 notification only", "POST", R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})",
       live, 202, ""},
      {"17 response only", "POST", R"({"jsonrpc":"2.0","id":5,"result":{}})", live, 202, ""},
  };
  Client c(srv.port());  // one keep-alive connection through all of them
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Response r = c.send(k.method, k.body, k.session);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.text.empty() ? "" : k.text + "\n");
    if (!k.text.empty()) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
    if (k.status == 405) {
      EXPECT_EQ(r.header("Allow"), "GET, POST, DELETE");
    }
  }
  // After all that the session is still there.
  Response r = c.send("POST", request(7, "ping"), live);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(events(r.body), std::vector<std::string>{R"({"jsonrpc":"2.0","id":7,"result":{}})"});
}

// The exchange itself is the transcripts' (tests/mcp/transcripts/, replayed
// over HTTP too); here, what a handler learns from the HTTP request: the
// session its Mcp-Session-Id names, and the arguments as the client wrote them.
TEST(HttpTransport, HandlersSeeTheSessionTheHeaderNames) {
  TestServer srv;
  Client c(srv.port());
  const std::string id = openSession(c, "2025-03-26");
  EXPECT_TRUE(isSessionId(id)) << id;
  Response call = c.send("POST", callTool(3, "echo", R"({"q":"<x>"})"), id);
  ASSERT_EQ(call.status, 200u);
  EXPECT_EQ(events(call.body), std::vector<std::string>{base::cat(
                                   R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":")",
                                   id, R"( {\"q\":\"\u003cx\u003e\"}"}]}})")});
  EXPECT_EQ(srv.log().sessions("server session connected"), std::vector<std::string>{id});
}

TEST(HttpTransport, SessionWithoutInitializeLastsOneRequest) {
  TestServer srv;
  Client c(srv.port());
  Response r = c.send("POST", request(1, "tools/list"));
  ASSERT_EQ(r.status, 200u);
  EXPECT_FALSE(r.has("Mcp-Session-Id"));
  auto ev = events(r.body);
  ASSERT_EQ(ev.size(), 1u);
  // The refusal is a JSON-RPC error inside an event, so the HTTP status above is still 200.
  EXPECT_EQ(parsed(ev[0]).find("error")->find("message")->text,
            "method \"tools/list\" is invalid during session initialization");
  // The response does not name the temporary session, so the log is the only place to learn its
  // identifier.
  auto made = srv.log().sessions("server session connected");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(isSessionId(made[0]));
  EXPECT_EQ(srv.log().sessions("server session disconnected"), made);
  // A ping is accepted even before initialization is complete, so a 404 here can only mean that
  // the session no longer exists.
  Response again = c.send("POST", request(2, "ping"), made[0]);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, "session not found\n");
}

TEST(HttpTransport, StandaloneStreamDeleteAndIsolation) {
  TestServer srv;
  Client a(srv.port()), b(srv.port());
  const std::string sa = openSession(a);
  // b's session has seen initialize but not notifications/initialized.
  Response binit = b.send("POST", initialize(1));
  const std::string sb = binit.header("Mcp-Session-Id");
  ASSERT_TRUE(isSessionId(sb));
  ASSERT_NE(sa, sb);

  Client stream(srv.port());
  // Sent and read in two steps because the answer to this GET does not end while the stream is
  // open; waiting for a complete response would block until the DELETE further down.
  stream.write("GET", "", sa);
  Response head = stream.readHead();
  ASSERT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.header("Cache-Control"), "no-cache, no-transform");

  // While the stream is open: a second one conflicts, requests go on.
  Client other(srv.port());
  // Needs a connection of its own, since the first one is occupied by its open stream.
  Response second = other.send("GET", "", sa);
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(second.body, "stream ID conflicts with ongoing stream\n");
  EXPECT_EQ(a.send("POST", request(2, "tools/list"), sa).status, 200u);
  // Same method and same id as the request just sent to the first session, yet refused here: how
  // far the handshake has come is kept per session.
  auto ev = events(b.send("POST", request(2, "tools/list"), sb).body);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].find("is invalid during session initialization"), std::string::npos);

  // DELETE ends the session and its stream; the other session lives on.
  Response del = a.send("DELETE", "", sa);
  EXPECT_EQ(del.status, 204u);
  EXPECT_EQ(del.body, "");
  // Returns once the stream's body has ended, so it shows both that DELETE finished the stream and
  // that no event was sent on it.
  EXPECT_EQ(stream.readRest(), "");
  EXPECT_EQ(a.send("POST", request(3, "ping"), sa).status, 404u);
  EXPECT_EQ(a.send("GET", "", sa).status, 404u);
  EXPECT_EQ(b.send("POST", request(3, "ping"), sb).status, 200u);
  // The stream's connection is kept and serves the next request.
  EXPECT_EQ(stream.send("POST", request(4, "ping"), sb).status, 200u);
  EXPECT_EQ(srv.log().sessions("server session disconnected"), std::vector<std::string>{sa});
}

TEST(HttpTransport, ClientLeavingMidCallCancelsIt) {
  TestServer srv;
  Client setup(srv.port());
  const std::string id = openSession(setup);
  {
    Client c(srv.port());
    c.write("POST", callTool(2, "slow"), id);
    // The client must not leave before the handler runs, or the test would cover a request dropped
    // early instead of a running call being cancelled.
    ASSERT_TRUE(srv.probe().waitFor(srv.probe().started, 1));
  }  // the client goes away
  // This waits at most 10 seconds, less than the handler's own 20, so a cancellation that does not
  // arrive is reported before the handler gives up by itself.
  EXPECT_TRUE(srv.probe().waitFor(srv.probe().cancelled, 1));
  // DELETE cancels what the session still runs; the stream gets its answer.
  Client c(srv.port());
  c.write("POST", callTool(3, "slow"), id);
  ASSERT_TRUE(srv.probe().waitFor(srv.probe().started, 2));
  EXPECT_EQ(setup.send("DELETE", "", id).status, 204u);
  // DELETE has already been answered, but the cancelled call still returns its result, and that
  // result must reach the client that is waiting on this other connection.
  Response r = c.read();
  EXPECT_EQ(r.status, 200u);
  auto ev = events(r.body);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].find("stopped"), std::string::npos);
  EXPECT_EQ(srv.probe().cancelled, 2);
}

// A stateless request is cancelled by its client closing the connection,
// whether its answer was to be one JSON object or an event stream of its
// own (it asked for log records). One that runs to its end gets one JSON
// object that names no session, although the POST carried an unknown one.
TEST(HttpTransport, StatelessCallsEndWithTheirConnection) {
  TestServer srv;
  auto post = [&](Client& c, std::string_view tool, std::string_view moreMeta) {
    // moreMeta is pasted into _meta right after another member, so it must be empty or begin with
    // a comma. The Mcp-Method and Mcp-Name headers repeat what the body says and must be changed
    // together with it.
    c.write("POST",
            base::cat(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")", tool,
                      R"(","arguments":{},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)",
                      R"("io.modelcontextprotocol/clientCapabilities":{})", moreMeta, "}}}"),
            "AAAAAAAAAAAAAAAAAAAAAAAAAA",
            {{"Mcp-Protocol-Version", "2026-07-28"},
             {"Mcp-Method", "tools/call"},
             {"Mcp-Name", std::string(tool)}});
  };
  int n = 0;
  for (std::string_view moreMeta : {"", R"(,"io.modelcontextprotocol/logLevel":"info")"}) {
    SCOPED_TRACE(moreMeta);
    ++n;
    {
      Client c(srv.port());
      post(c, "slow", moreMeta);
      // The probe is shared by both rounds, so the expected totals rise with n.
      ASSERT_TRUE(srv.probe().waitFor(srv.probe().started, n));
    }  // the client goes away
    EXPECT_TRUE(srv.probe().waitFor(srv.probe().cancelled, n));
  }
  Client c(srv.port());
  post(c, "echo", "");
  Response r = c.read();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Mcp-Session-Id"), "");
  EXPECT_EQ(
      r.body,
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":" {}"}],"resultType":"complete",)"
      R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"kestrova-mcp","version":"test"}}}})");
  // The connection stays open for the next request.
  post(c, "echo", R"(,"io.modelcontextprotocol/logLevel":"info")");
  r = c.read();
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  // The same call as before, but asking for log records turns the answer into a stream. echo logs
  // nothing itself, so the result is the single event.
  EXPECT_EQ(events(r.body).size(), 1u);
}

TEST(HttpAccess, Rules) {
  http::AccessPolicy open;
  http::AccessPolicy proxied;
  proxied.allowedHosts = {"mcp.example.com"};
  http::AccessPolicy guarded;
  guarded.token = "s3cret";
  using O = std::optional<std::string_view>;
  struct Case {
    const char* name;
    const http::AccessPolicy& policy;
    bool loopback;
    O host, origin, auth;
    unsigned status;  // 0: allowed
  } cases[] = {
      {"localhost", open, true, "localhost:8080", {}, {}, 0},
      {"127/8", open, true, "127.1.2.3", {}, {}, 0},
      {"[::1]", open, true, "[::1]:9", {}, {}, 0},
      {"upper case", open, true, "LOCALHOST", {}, {}, 0},
      {"rebinding", open, true, "evil.example:8080", {}, {}, 403},
      {"no Host", open, true, {}, {}, {}, 403},
      {"bad port", open, true, "localhost:80x", {}, {}, 403},
      {"listed host", proxied, true, "mcp.example.com", {}, {}, 0},
      {"loopback origin", open, true, "localhost", "http://127.0.0.1:3000", {}, 0},
      {"foreign origin", open, true, "localhost", "https://evil.example", {}, 403},
      {"null origin", open, true, "localhost", "null", {}, 403},
      {"listed origin", proxied, true, "localhost", "https://mcp.example.com", {}, 0},
      {"remote: any host", open, false, "10.0.0.5:8080", {}, {}, 0},
      {"remote: same origin", open, false, "10.0.0.5:8080", "http://10.0.0.5:3000", {}, 0},
      {"remote: other origin", open, false, "10.0.0.5:8080", "http://evil.example", {}, 403},
      {"remote: loopback origin", open, false, "10.0.0.5:8080", "http://localhost", {}, 403},
      {"token missing", guarded, true, "localhost", {}, {}, 401},
      {"token wrong", guarded, true, "localhost", {}, "Bearer s3cre", 401},
      {"token longer", guarded, true, "localhost", {}, "Bearer s3cret2", 401},
      {"token other scheme", guarded, true, "localhost", {}, "Basic s3cret", 401},
      {"token right", guarded, true, "localhost", {}, "bearer  s3cret", 0},
      {"host before token", guarded, true, "evil.example", {}, "Bearer s3cret", 403},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // An empty result means access is granted, shown as 0 in the table. The token rows fix the
    // comparison: "s3cre" and "s3cret2" both fail, while the scheme may be in lower case and
    // followed by two spaces.
    auto r = http::checkAccess(k.policy, {k.loopback, k.host, k.origin, k.auth});
    EXPECT_EQ(r ? r->status : 0u, k.status);
    if (r) {
      // Only a 401 asks for credentials. A refused Host or Origin gives 403 without a challenge,
      // since a token would not help.
      EXPECT_EQ(r->bearerChallenge, k.status == 401);
    }
  }
}

TEST(HttpAccess, EnforcedOnEveryRequest) {
  http::AccessPolicy policy;
  policy.token = "tok-123";
  policy.allowedHosts = {"proxy.example", "other"};
  TestServer srv(policy);
  Client c(srv.port());
  Response r = c.send("POST", initialize());
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer");
  // The refusal must come before a session is created, or clients without the token could still
  // fill the session table.
  EXPECT_TRUE(srv.log().sessions("server session connected").empty());
  r = c.send("POST", initialize(), "", {{"Authorization", "Bearer tok-124"}});
  EXPECT_EQ(r.status, 401u);
  r = c.send("POST", initialize(), "", {{"Authorization", "Bearer tok-123"}, {"Host", "evil.example"}});
  EXPECT_EQ(r.status, 403u);
  r = c.send("POST", initialize(), "",
             {{"Authorization", "Bearer tok-123"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 403u);
  // Passes with a listed Host and an Origin that differs from it in letter case, so host names are
  // compared without regard to case.
  r = c.send(
      "POST", initialize(), "",
      {{"Authorization", "Bearer tok-123"}, {"Host", "proxy.example"}, {"Origin", "https://PROXY.example"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(isSessionId(r.header("Mcp-Session-Id")));
}

TEST(HttpListener, BindFailureAndBadAddress) {
  TestServer srv;
  auto log = std::make_shared<LogCapture>();
  SlowProbe probe;
  auto server = makeServer(log, probe);
  // srv is still listening on this port, so the bind fails and serve() returns at once. That is
  // why it can be called on the test thread here, while TestServer needs a thread for it.
  auto busy = http::serve(*server, base::cat("127.0.0.1:", srv.port()), {});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message,
            base::cat("listen tcp 127.0.0.1:", srv.port(), ": bind: address already in use"));
  auto bad = http::serve(*server, "127.0.0.1", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "listen tcp: address 127.0.0.1: missing port in address");
  // Has a port, unlike the address before, but one above the largest possible value of 65535.
  bad = http::serve(*server, "127.0.0.1:99999", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "listen tcp: address 127.0.0.1:99999: invalid port");
}

// ---- bad input, over raw sockets ----

class Raw {
 public:
  // Reports a failed connect with ADD_FAILURE because the fatal assertions of GoogleTest cannot be
  // used in a constructor.
  explicit Raw(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  }
  ~Raw() { close(); }
  // May be called more than once. Resetting fd_ keeps the destructor from closing the same number
  // again, which by then could belong to another connection.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  bool send(std::string_view s) {
    while (!s.empty()) {
      // The server often closes while a test is still sending. Without MSG_NOSIGNAL that would
      // raise SIGPIPE and kill the test program; this way send() returns an error and the caller
      // gets false.
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Everything until the server closes or `until` shows up (or 2 minutes pass:
  // sanitizer builds on a busy machine are slow with 64 MiB bodies).
  std::string receive(std::string_view until = {}) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Waits in steps of 100 ms so that the deadline is looked at again even when the server
      // sends nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close, a negative value an error such as a reset. Either way the caller
      // gets what had arrived so far.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      // Searches all that has been received, not just the last piece, so a text split between two
      // reads is found.
      if (!until.empty() && out.find(until) != std::string::npos) break;
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// What the process has open, one "fd -> target" line each.
std::vector<std::string> openDescriptors() {
  // Reading the directory takes a descriptor too, which appears in the list. It does so in each
  // call, so two lists can still be compared by size.
  std::vector<std::string> out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256] = {};
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      // readlink() does not terminate the string, so the length it returns is used; "?" marks a
      // link that could not be read.
      ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      out.push_back(std::string(e->d_name) + " -> " +
                    (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
    }
    ::closedir(d);
  }
  return out;
}

// Without a line break find() gives npos and the whole text is returned, so a failing test shows
// what really came.
std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

TEST(HttpBadInput, HttpLevelErrors) {
  TestServer srv;
  const std::string host = base::cat("Host: 127.0.0.1:", srv.port(), "\r\n");
  const std::string mcp = host + "Accept: application/json, text/event-stream\r\n";
  std::string manyHeaders;
  // Each line is short, 9 to 12 bytes, but together they come to about 119 KB. This tests the
  // limit on the header as a whole, where the row before it has one overlong line.
  for (int i = 0; i < 10000; ++i) manyHeaders += base::cat("X-H", i, ": v\r\n");
  struct Case {
    const char* name;
    std::string request;
    bool halfClose;  // the client stops sending after the request
    std::string status;
    std::string text;
  } cases[] = {
      {"malformed request line", "GARBAGE\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
       "malformed HTTP request\n"},
      {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
       "malformed HTTP request\n"},
      {"100 KB header line", "GET / HTTP/1.1\r\nX-Long: " + std::string(100000, 'a') + "\r\n\r\n", false,
       "HTTP/1.1 431 Request Header Fields Too Large", "request header too large\n"},
      {"10,000 headers", "GET / HTTP/1.1\r\n" + manyHeaders + "\r\n", false,
       "HTTP/1.1 431 Request Header Fields Too Large", "request header too large\n"},
      {"body over 64 MiB", "POST / HTTP/1.1\r\n" + mcp + "Content-Length: 67108865\r\n\r\n{", false,
       "HTTP/1.1 413 Payload Too Large", "request body too large\n"},
      {"Content-Length beyond the body",
       "POST / HTTP/1.1\r\n" + mcp + "Content-Length: 100\r\n\r\n{\"jsonrpc\"", true,
       "HTTP/1.1 400 Bad Request", "failed to read body\n"},
      {"bad chunk", "POST / HTTP/1.1\r\n" + mcp + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       "HTTP/1.1 400 Bad Request", "failed to read body\n"},
      {"two Host headers", "GET / HTTP/1.1\r\n" + host + host + "\r\n", false, "HTTP/1.1 400 Bad Request",
       "Bad Request: multiple Host headers\n"},
      {"10 KB session id",
       "POST / HTTP/1.1\r\n" + mcp + "Mcp-Session-Id: " + std::string(10240, 'A') +
           "\r\nContent-Length: 2\r\n\r\n{}",
       false, "HTTP/1.1 404 Not Found", "session not found\n"},
  };
  // The row with Content-Length 67108865 sends a single byte of its body, so the 413 has to come
  // from the announced length, one byte over 64 MiB, without waiting for the rest.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Raw r(srv.port());
    r.send(k.request);
    // Ends the input but keeps the receiving side open for the answer. Without it the server would
    // go on waiting for the missing bytes of the promised 100.
    if (k.halfClose) ::shutdown(r.fd(), SHUT_WR);
    std::string got = r.receive(k.text);
    EXPECT_EQ(statusLine(got), k.status);
    // The text must directly follow the blank line and be the last thing received, so nothing may
    // come before it in the body.
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + k.text)) << got.substr(0, 300);
  }
  // A body of exactly 64 MiB is read (and refused only for its content).
  Raw big(srv.port());
  // Sends on a second thread so that the answer can be read meanwhile; with both on one thread, a
  // server that answered early could leave the two sides waiting for each other. 64 << 20 is
  // 67108864, the length announced.
  std::thread writer([&] {
    big.send("POST / HTTP/1.1\r\n" + mcp + "Content-Length: 67108864\r\n\r\n" + std::string(64 << 20, ' '));
  });
  std::string got = big.receive("malformed payload");
  writer.join();
  EXPECT_EQ(statusLine(got), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(got.find("malformed payload: unexpected end of JSON input"), std::string::npos);
}

TEST(HttpBadInput, EndlessChunkedBodyIsCutAt64MiB) {
  TestServer srv;
  Raw r(srv.port());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    r.send(
        base::cat("POST / HTTP/1.1\r\nHost: 127.0.0.1:", srv.port(),
                  "\r\nAccept: application/json, text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // A chunk size is written in hexadecimal: 100000 is 0x100000, or 1 MiB. Sixty-four chunks
    // reach the limit exactly and the next one crosses it, with no Content-Length to give the size
    // away beforehand.
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
    while (!done && r.send(chunk)) {
    }
  });
  std::string got = r.receive("request body too large\n");
  // The flag alone does not wake a writer that is blocked in send() on full buffers. The shutdown
  // after it makes that send fail, so the join returns.
  done = true;
  ::shutdown(r.fd(), SHUT_RDWR);
  writer.join();
  EXPECT_EQ(statusLine(got), "HTTP/1.1 413 Payload Too Large");
}

// A client that reads its answer and closes at once: the connection's
// watch for a vanished client may take the end of input just as the stream
// ends and the read of the next request begins. That read would never learn
// of the end, so the server must close the connection itself.
TEST(HttpBadInput, ClientsThatCloseRightAfterTheirAnswerAreClosed) {
  TestServer srv;
  // Taken with the server already running, so its own descriptors are in both lists and do not
  // count as a leak.
  const auto baseline = openDescriptors();
  std::string id;
  {
    Client c(srv.port());
    id = openSession(c);
  }
  // What is tested depends on timing, so one pass proves little; many short connections give the
  // unlucky order a chance to occur.
  for (int i = 0; i < 300; ++i) {
    Client c(srv.port());
    Response r = c.send("POST", callTool(i, "echo"), id);
    ASSERT_EQ(r.status, 200u);
  }
  // A loose bound for slow sanitizer builds; the wait ends with the last close.
  EXPECT_TRUE(srv.waitClosed(301, 20s)) << srv.closed() << " of 301 closed";
  const auto now = openDescriptors();
  EXPECT_LE(now.size(), baseline.size()) << testing::PrintToString(now);
}

TEST(HttpBadInput, StalledAndDroppedClientsDoNotHurtOthers) {
  TestServer srv;
  const auto baseline = openDescriptors();
  // A client that sends half a request and stalls.
  Raw stalled(srv.port());
  // Stops in the middle of a header name, so the server is left waiting for the rest of the
  // header. The next client gets past that point and stalls after 1 of 50 body bytes.
  stalled.send(base::cat("POST / HTTP/1.1\r\nHost: 127.0.0.1:", srv.port(), "\r\nContent-Le"));
  Raw stalledBody(srv.port());
  stalledBody.send(
      base::cat("POST / HTTP/1.1\r\nHost: 127.0.0.1:", srv.port(),
                "\r\nAccept: application/json, text/event-stream\r\nContent-Length: 50\r\n\r\n{"));
  // A thousand clients that connect and go, some halfway through a request.
  for (int i = 0; i < 1000; ++i) {
    Raw r(srv.port());
    // Half of the clients announce 10 bytes and send 2; the others leave without a word. The
    // socket is closed at the end of each round.
    if (i % 2) r.send("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n{\"");
  }
  {
    // Both stalled clients are still connected here, so a server that let one of them hold up its
    // work would not answer this one.
    Client c(srv.port());
    const std::string id = openSession(c);
    Response r = c.send("POST", callTool(2, "echo"), id);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(events(r.body).size(), 1u);
  }
  // Must come before the wait below: 1003 is the thousand short clients, the working one and these
  // two.
  stalled.close();
  stalledBody.close();
  // Every connection that went away is closed on the server side too (some
  // after a second of lingering; a slow sanitizer build gets 20 s).
  EXPECT_TRUE(srv.waitClosed(1003, 20s)) << srv.closed() << " of 1003 closed";
  const auto now = openDescriptors();
  EXPECT_LE(now.size(), baseline.size()) << "before:\n"
                                         << testing::PrintToString(baseline) << "\nafter:\n"
                                         << testing::PrintToString(now);
}

TEST(HttpBadInput, JsonRpcLevelErrors) {
  TestServer srv;
  Client c(srv.port());
  // The revision matters for the batch further down, as batching is refused from 2025-06-18 on.
  const std::string id = openSession(c, "2025-03-26");
  // Invalid UTF-8 inside a string is carried as it is; in a method name it
  // names no method.
  Response r = c.send(
      "POST", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")" + std::string("\xff\xfe") + "\"}}",
      id);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(events(r.body), std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})"});
  // The byte is added from an ordinary literal because a raw one would keep \xff as four
  // characters. The error text does the reverse and shows the byte as a readable \xff.
  r = c.send("POST", R"({"jsonrpc":"2.0","id":1,"method":"pi)" + std::string("\xff") + "ng\"}", id);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "method not found: \"pi\\xffng\"\n");
  // A batch of 10,000: every request answered by its own event.
  std::string batch = "[";
  for (int i = 0; i < 10000; ++i) batch += (i ? "," : "") + request(i, "ping");
  batch += "]";
  r = c.send("POST", batch, id);
  ASSERT_EQ(r.status, 200u);
  auto ev = events(r.body);
  // Must hold before ev[9999] is read. That last event carries the id of the last request in the
  // batch.
  ASSERT_EQ(ev.size(), 10000u);
  EXPECT_EQ(ev[9999], R"({"jsonrpc":"2.0","id":9999,"result":{}})");
  EXPECT_EQ(c.send("POST", request(1, "ping"), id).status, 200u);
}

}  // namespace
