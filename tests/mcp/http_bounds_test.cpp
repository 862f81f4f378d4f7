// The bounds of the Streamable HTTP transport, with small figures: how long a
// request head and an idle connection may take, how many connections and how
// many sessions are held. Timing checks are bounds, never exact durations.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/strings.hpp"
#include "mcp/http/server.hpp"
#include "mcp/server.hpp"
#include "support/http_client.hpp"

namespace {

using namespace kestrova;
using namespace kestrova::mcp;
using namespace kestrova::support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every record's message, with its session when it names one.
class Lines : public LogHandler {
 public:
  void handle(const LogRecord& r) override {
    std::string line = r.message;
    for (const auto& a : r.attrs)
      if (a.key == "session_id") line = base::cat("[", a.value, "] ", line);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // Waits until `pred` holds for the lines.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(lines_); });
  }
  size_t count(std::string_view line) {
    std::lock_guard lock(mu_);
    return std::count(lines_.begin(), lines_.end(), line);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// "hold" answers once the test lets it go, or when it is cancelled.
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  int holding = 0;
  bool open = false;

  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool waitHolding(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return holding >= n; });
  }
};

class BoundedServer {
 public:
  explicit BoundedServer(http::ServeOptions o)
      : lines_(std::make_shared<Lines>()),
        server_(Implementation{"kestrova-mcp", "test"}, ServerOptions{"", lines_}) {
    auto hold = server_.addTool(
        {"hold", "", "Answers when let go.", R"({"type":"object"})", ""},
        [this](std::stop_token stop, const CallToolRequest&) -> base::Expected<CallToolResult, RpcError> {
          std::unique_lock lock(gate_.mu);
          ++gate_.holding;
          gate_.cv.notify_all();
          gate_.cv.wait_for(lock, stop, 20s, [&] { return gate_.open; });
          return textResult(stop.stop_requested() ? "cancelled" : "let go");
        });
    EXPECT_TRUE(hold);
    // An answer of 16 kB, at once: a batch of them outgrows any socket buffer.
    auto big = server_.addTool(
        {"big", "", "Answers 16 kB at once.", R"({"type":"object"})", ""},
        [](std::stop_token, const CallToolRequest&) -> base::Expected<CallToolResult, RpcError> {
          return textResult(std::string(16384, 'x'));
        },
        HandlerKind::NeverBlocks);
    EXPECT_TRUE(big);
    std::promise<uint16_t> listening;
    auto ready = listening.get_future();
    thread_ = std::thread([this, o = std::move(o), p = std::move(listening)]() mutable {
      o.onListening = [&p](uint16_t port) { p.set_value(port); };
      o.stop = stop_.get_token();
      o.onConnectionClosed = [this] {
        std::lock_guard lock(closedMu_);
        ++closed_;
        closedCv_.notify_all();
      };
      result_ = http::serve(server_, "127.0.0.1:0", std::move(o));
      if (!result_) p.set_value(0);
    });
    port_ = ready.get();
  }
  ~BoundedServer() {
    gate_.release();
    stop_.request_stop();
    thread_.join();
    EXPECT_TRUE(result_) << result_.error().message;
  }

  uint16_t port() const { return port_; }
  Lines& log() { return *lines_; }
  Gate& gate() { return gate_; }
  bool waitClosed(size_t n) {
    std::unique_lock lock(closedMu_);
    return closedCv_.wait_for(lock, 10s, [&] { return closed_ >= n; });
  }

 private:
  std::shared_ptr<Lines> lines_;
  Server server_;
  Gate gate_;
  std::mutex closedMu_;
  std::condition_variable closedCv_;
  size_t closed_ = 0;
  std::stop_source stop_;
  std::thread thread_;
  base::Expected<void> result_;
  uint16_t port_ = 0;
};

// Whether nothing at all (no byte, no close) came on `fd` for `span`.
bool quietFor(int fd, std::chrono::milliseconds span) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(span.count())) == 0;
}

// A plain socket, for clients that misbehave.
class Raw {
 public:
  explicit Raw(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  int fd() const { return fd_; }
  void send(std::string_view s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }

 private:
  int fd_;
};

int fdOf(Client& c) { return c.socket().native_handle(); }

TEST(HttpBounds, HeadMustBeCompleteWithinItsTimeFromTheFirstByte) {
  http::ServeOptions o;
  o.headerTimeout = 300ms;
  BoundedServer srv(std::move(o));

  // A client dripping a byte every 50 ms is still cut at the bound: bytes do
  // not buy more time.
  Raw drip(srv.port());
  const auto first = Clock::now();
  std::atomic<bool> closed{false};
  std::thread dripper([&] {
    for (char c : std::string("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ") + std::string(200, 'a')) {
      if (closed) break;
      drip.send(std::string_view(&c, 1));
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_TRUE(closedWithin(drip.fd(), 1300ms));
  closed = true;
  EXPECT_GE(Clock::now() - first, 250ms);  // the bound, not something sooner, closed it
  dripper.join();

  // Without a first byte there is no head to time: with no idle bound, a
  // silent connection stays; and a head that arrives whole is served.
  Raw silent(srv.port());
  EXPECT_TRUE(quietFor(silent.fd(), 800ms));
  Client c(srv.port());
  std::this_thread::sleep_for(400ms);  // longer than the head's bound, before its first byte
  EXPECT_EQ(c.send("POST", initialize()).status, 200u);
}

// A body that does not come whole within its bound from the end of its head
// is answered 408 and its connection closed, however its bytes trickle; one
// that comes in time, in pieces, is served.
TEST(HttpBounds, BodyMustBeCompleteWithinItsTimeFromTheEndOfItsHead) {
  http::ServeOptions o;
  o.bodyTimeout = 300ms;
  BoundedServer srv(std::move(o));
  const std::string body = initialize();
  auto head = [&](std::string_view extra) {
    return base::cat(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n",
        "Content-Type: application/json\r\n", extra, "Content-Length: ", body.size(), "\r\n\r\n");
  };
  struct Case {
    const char* name;
    std::string extra;
    const char* before;  // what the server sends before the 408, if anything
  } cases[] = {
      {"plain", "", ""},
      {"after 100 Continue", "Expect: 100-continue\r\n", "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  for (const Case& c : cases) {
    Raw drip(srv.port());
    drip.send(head(c.extra));
    const auto headEnd = Clock::now();
    std::atomic<bool> done{false};
    std::thread dripper([&] {
      for (char ch : body.substr(0, body.size() - 1)) {
        if (done) break;
        drip.send(std::string_view(&ch, 1));
        std::this_thread::sleep_for(50ms);
      }
    });
    auto got = readToClose(drip.fd(), 1300ms);
    done = true;
    dripper.join();
    ASSERT_TRUE(got) << c.name;
    EXPECT_GE(Clock::now() - headEnd, 250ms) << c.name;
    const std::string want = base::cat(c.before, "HTTP/1.1 408 Request Timeout\r\n");
    EXPECT_EQ(got->compare(0, want.size(), want), 0) << c.name << ": " << *got;
    EXPECT_NE(got->find("\r\n\r\nrequest body not received in time\n"), std::string::npos) << *got;
  }

  // In pieces, within the bound: answered, and the connection kept.
  Raw ok(srv.port());
  ok.send(head(""));
  std::this_thread::sleep_for(150ms);
  ok.send(body.substr(0, 10));
  std::this_thread::sleep_for(100ms);
  ok.send(body.substr(10));
  // Everything that comes until it has been quiet for longer than the bound.
  std::string got;
  bool closed = false;
  for (pollfd p{ok.fd(), POLLIN, 0}; !closed && ::poll(&p, 1, got.empty() ? 5000 : 500) == 1;) {
    char buf[4096];
    ssize_t n = ::recv(ok.fd(), buf, sizeof buf, 0);
    if (n <= 0) closed = true;
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_FALSE(closed);
}

// A batch is answered whole however small the bound on the answers a
// connection holds: each answer larger than the bound still goes out. And a
// client that reads nothing and goes away while its batch waits lets the
// connection, and with it the rest of the batch, go.
TEST(HttpBounds, BatchWaitsForItsClientToRead) {
  http::ServeOptions o;
  o.maxPendingBytes = 1;
  BoundedServer srv(std::move(o));
  Client c(srv.port());
  const std::string id = openSession(c, "2025-03-26");
  const Headers version = {{"Mcp-Protocol-Version", "2025-03-26"}};
  auto batchOf = [](int n, std::string_view method) {
    std::string b = "[";
    for (int i = 0; i < n; ++i) b += base::cat(i ? "," : "", request(i, method));
    return b + "]";
  };
  Response r = c.send("POST", batchOf(200, "ping"), id, version);
  ASSERT_EQ(r.status, 200u);
  auto ev = events(r.body);
  ASSERT_EQ(ev.size(), 200u);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(ev[i], base::cat(R"({"jsonrpc":"2.0","id":)", i, R"(,"result":{}})"));

  // 64 MB of answers, far more than the socket's buffers take: the batch
  // waits.
  int unread = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(unread, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(srv.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(unread, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string body = "[";
  for (int i = 0; i < 4000; ++i) body += base::cat(i ? "," : "", callTool(i, "big"));
  body += "]";
  const std::string wire =
      base::cat("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n",
                "Content-Type: application/json\r\nMcp-Protocol-Version: 2025-03-26\r\nMcp-Session-Id: ", id,
                "\r\nContent-Length: ", body.size(), "\r\n\r\n", body);
  for (size_t sent = 0; sent < wire.size();) {
    ssize_t n = ::send(unread, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
  pollfd p{unread, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);  // the answers have begun
  ::close(unread);
  EXPECT_TRUE(srv.waitClosed(1));
  // The session is free for its other client.
  EXPECT_EQ(c.send("POST", request(7, "ping"), id, version).status, 200u);
}

TEST(HttpBounds, IdleConnectionsCloseButStreamsAndRunningCallsDoNot) {
  http::ServeOptions o;
  o.idleTimeout = 300ms;
  BoundedServer srv(std::move(o));
  Client setup(srv.port());
  const std::string id = openSession(setup);

  // Requests closer together than the bound keep a connection; after the
  // last answer, it is closed within the bound and a second.
  Client keep(srv.port());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(keep.send("POST", request(9, "ping"), id).status, 200u) << "request " << i;
    if (i < 4) std::this_thread::sleep_for(150ms);
  }
  const auto last = Clock::now();
  EXPECT_TRUE(closedWithin(fdOf(keep), 1300ms));
  EXPECT_GE(Clock::now() - last, 250ms);

  // An open GET stream and a POST whose answer is still being computed are
  // both held well past the bound.
  Client stream(srv.port());
  stream.write("GET", "", id);
  ASSERT_EQ(stream.readHead().status, 200u);
  Client call(srv.port());
  call.write("POST", callTool(2, "hold"), id);
  ASSERT_TRUE(srv.gate().waitHolding(1));
  EXPECT_TRUE(quietFor(fdOf(call), 1000ms));
  EXPECT_TRUE(quietFor(fdOf(stream), 10ms));
  srv.gate().release();
  Response answer = call.read();
  ASSERT_EQ(answer.status, 200u);
  auto ev = events(answer.body);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].find("let go"), std::string::npos);
  // The stream was still open: closing the session ends it properly. (The
  // setting-up connection has long been closed for idling.)
  EXPECT_TRUE(closedWithin(fdOf(setup), 100ms));
  Client other(srv.port());
  EXPECT_EQ(other.send("DELETE", "", id).status, 204u);
  EXPECT_EQ(stream.readRest(), "");
}

TEST(HttpBounds, ConnectionsBeyondTheCapAreClosedAndCounted) {
  http::ServeOptions o;
  o.maxConnections = 2;
  o.refusalLogInterval = 300ms;
  auto counters = std::make_shared<http::ServeCounters>();
  o.counters = counters;
  BoundedServer srv(std::move(o));
  auto a = std::make_unique<Client>(srv.port());
  Client b(srv.port());
  // Both are served, so both were accepted before the next ones come.
  EXPECT_EQ(a->send("POST", initialize()).status, 200u);
  EXPECT_EQ(b.send("POST", initialize()).status, 200u);

  for (int i = 0; i < 4; ++i) {
    Raw refused(srv.port());
    EXPECT_TRUE(closedWithin(refused.fd(), 1000ms)) << i;
  }
  const std::string start = "http: 2 connections open, the limit; new connections are closed at once";
  ASSERT_TRUE(srv.log().waitFor(
      [&](const auto& lines) { return std::count(lines.begin(), lines.end(), start) > 0; }));
  // The count comes in lines of its own; however the intervals fall, they
  // add up.
  const std::string countTail = " new connections at the limit of 2 open connections";
  auto counted = [&](const std::vector<std::string>& lines) {
    int n = 0;
    for (const auto& l : lines)
      if (l.starts_with("http: closed ") && l.ends_with(countTail)) n += std::atoi(l.c_str() + 13);
    return n;
  };
  EXPECT_TRUE(srv.log().waitFor([&](const auto& lines) { return counted(lines) >= 4; }));
  EXPECT_TRUE(srv.log().waitFor([&](const auto& lines) { return counted(lines) == 4; }));
  EXPECT_EQ(srv.log().count(start), 1u);
  EXPECT_EQ(counters->connectionsRefused.load(), 4u);
  EXPECT_EQ(counters->connectionsOpen.load(), 2u);

  // Once one goes, a new client is served again.
  a.reset();
  ASSERT_TRUE(srv.waitClosed(1));
  EXPECT_EQ(counters->connectionsOpen.load(), 1u);
  Client c(srv.port());
  EXPECT_EQ(c.send("POST", initialize()).status, 200u);
  EXPECT_EQ(counters->connectionsOpen.load(), 2u);
  EXPECT_EQ(counters->sessionsOpen.load(), 3u);  // one for each initialize
}

TEST(HttpBounds, SessionBeyondTheCapClosesTheIdlestOneWithoutAStream) {
  http::ServeOptions o;
  o.maxSessions = 2;
  auto counters = std::make_shared<http::ServeCounters>();
  o.counters = counters;
  BoundedServer srv(std::move(o));
  Client c(srv.port());
  const std::string a = openSession(c);
  EXPECT_EQ(counters->sessionsOpen.load(), 1u);
  const std::string b = openSession(c);
  EXPECT_EQ(c.send("POST", request(2, "ping"), a).status, 200u);  // a was used last

  // A third session closes b, as a DELETE would.
  const std::string third = openSession(c);
  Response gone = c.send("POST", request(3, "ping"), b);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, "session not found\n");
  EXPECT_EQ(counters->sessionsOpen.load(), 2u);  // b made room for the third
  EXPECT_EQ(srv.log().count(base::cat("[", b, "] server session disconnected")), 1u);
  EXPECT_EQ(
      srv.log().count(base::cat(
          "[", b,
          "] session closed to make room: the limit of 2 sessions was reached and it was idle longest")),
      1u);
  EXPECT_EQ(c.send("POST", request(4, "ping"), a).status, 200u);

  // A session with an open stream is kept, however long idle: the third one,
  // used later than a, goes instead.
  Client stream(srv.port());
  stream.write("GET", "", a);
  ASSERT_EQ(stream.readHead().status, 200u);
  EXPECT_EQ(c.send("POST", request(5, "ping"), third).status, 200u);
  const std::string fourth = openSession(c);
  EXPECT_EQ(c.send("POST", request(6, "ping"), third).status, 404u);
  EXPECT_EQ(c.send("POST", request(7, "ping"), a).status, 200u);

  // With every session in use (a stream, a call being answered), a new one is
  // refused and nothing is closed.
  Client call(srv.port());
  call.write("POST", callTool(8, "hold"), fourth);
  ASSERT_TRUE(srv.gate().waitHolding(1));
  Response refused = c.send("POST", initialize());
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, "session limit reached: every session has a request or an event stream open\n");
  EXPECT_FALSE(refused.has("Mcp-Session-Id"));
  srv.gate().release();
  EXPECT_EQ(call.read().status, 200u);
  EXPECT_EQ(c.send("POST", request(9, "ping"), a).status, 200u);
  EXPECT_EQ(c.send("POST", request(10, "ping"), fourth).status, 200u);
  // Its call answered, the fourth session is idle again and makes room.
  openSession(c);
  EXPECT_EQ(c.send("POST", request(11, "ping"), fourth).status, 404u);
}

}  // namespace
