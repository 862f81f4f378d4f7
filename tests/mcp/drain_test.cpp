// Draining a server in-process, over HTTP and over stdio: the calls in flight
// at the drain's start are answered, those past its bound with their
// cancellation; a standalone event stream ends cleanly, an idle connection
// closes, and a stdio read that waits for input gives up.

#include "mcp/drain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/strings.hpp"
#include "mcp/http/server.hpp"
#include "mcp/server.hpp"
#include "mcp/stdio.hpp"
#include "mcp/transport.hpp"
#include "support/http_client.hpp"

namespace {

using namespace kestrova;
using namespace kestrova::mcp;
using namespace kestrova::support;
using namespace std::chrono_literals;
using ToolResult = base::Expected<CallToolResult, RpcError>;

// "brief" takes 100 ms, "stuck" waits until cancelled; both say when they
// started.
struct Tools {
  // Guards started. The tool handlers and the test thread all take it, and "stuck" also hands it
  // to its wait on cv.
  std::mutex mu;
  // The _any variant is needed because "stuck" waits with a stop token, an overload that
  // std::condition_variable does not have.
  std::condition_variable_any cv;
  int started = 0;

  // Returns false when fewer than n calls began within 10 s, so a call that never starts fails the
  // test at this point. The count is never reset: n is the total since the Tools was made.
  bool awaitStarted(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return started >= n; });
  }
  // Must be called without mu held, since std::mutex is not recursive; "stuck" therefore calls it
  // before taking the lock for its own wait.
  void start() {
    std::lock_guard lock(mu);
    ++started;
    cv.notify_all();
  }
};

// The handlers keep a reference to tools, so it has to outlive the server. Each test declares it
// first, which destroys it last.
std::unique_ptr<Server> makeServer(Tools& tools) {
  auto server = std::make_unique<Server>(Implementation{"kestrova-mcp", "test"}, ServerOptions{"", nullptr});
  const std::string schema = R"({"type":"object"})";
  EXPECT_TRUE(server->addTool({"brief", "", "Takes 100 ms.", schema, ""},
                              [&tools](std::stop_token, const CallToolRequest&) {
                                tools.start();
                                std::this_thread::sleep_for(100ms);
                                return ToolResult(textResult("brief done"));
                              }));
  EXPECT_TRUE(server->addTool({"stuck", "", "Waits until cancelled.", schema, ""},
                              [&tools](std::stop_token stop, const CallToolRequest&) {
                                tools.start();
                                std::unique_lock lock(tools.mu);
                                // The predicate is never true, so a notify from another start()
                                // does not end the wait; only a stop request does. The wait
                                // releases mu, which lets the other tool's start() go through
                                // meanwhile.
                                tools.cv.wait(lock, stop, [] { return false; });
                                return ToolResult(textResult("stuck cancelled", true));
                              }));
  return server;
}

struct Counts {
  std::mutex mu;
  // No test expects 99, so a callback that never ran shows up as a wrong count instead of passing
  // as zero.
  size_t inFlight = 99, finished = 99, cancelled = 99;
};

// Both callbacks write through the reference, so c must live until the drained session has
// returned.
Drain drainCounting(std::stop_token begin, Counts& c) {
  Drain d;
  d.begin = std::move(begin);
  // The bound lies between the two tools: "brief" needs 100 ms and ends with about 200 ms to
  // spare, while "stuck" never ends by itself and is cancelled. That gives 1 finished and 1
  // cancelled out of 2 in flight.
  d.timeout = 300ms;
  d.onBegin = [&c](size_t n) {
    std::lock_guard lock(c.mu);
    c.inFlight = n;
  };
  d.onEnd = [&c](size_t f, size_t x) {
    std::lock_guard lock(c.mu);
    c.finished = f;
    c.cancelled = x;
  };
  return d;
}

// Puts a limit of 5 s on a blocking receive, so an answer the drain lost does not leave the test
// waiting forever.
void boundReads(Client& c) {
  const timeval bound{5, 0};
  ::setsockopt(c.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
}

TEST(Drain, HttpAnswersItsCallsEndsStreamsAndClosesIdleConnections) {
  Tools tools;
  auto server = makeServer(tools);
  std::stop_source drain;
  Counts counts;
  std::promise<uint16_t> listening;
  auto port = listening.get_future();
  auto served = std::async(std::launch::async, [&] {
    // Port 0 lets the system pick a free port; the callback passes the chosen one to the test
    // thread through the promise.
    http::ServeOptions o;
    o.onListening = [&](uint16_t p) { listening.set_value(p); };
    o.drain = drainCounting(drain.get_token(), counts);
    return http::serve(*server, "127.0.0.1:0", std::move(o));
  });
  const uint16_t p = port.get();
  const Headers version = {{"Mcp-Protocol-Version", "2025-06-18"}};

  // This client opens the session and then sends nothing more, so its connection is the idle one
  // the drain has to close.
  Client idle(p);
  const std::string session = openSession(idle);
  Client stream(p), brief(p), stuck(p);
  for (Client* c : {&stream, &brief, &stuck}) boundReads(*c);
  stream.write("GET", "", session, {{"Accept", "text/event-stream"}, version[0]});
  // Reading the head first makes sure the stream is open on the server before the drain starts.
  ASSERT_EQ(stream.readHead().status, 200u);
  brief.write("POST", callTool(2, "brief"), session, version);
  stuck.write("POST", callTool(3, "stuck"), session, version);
  // Both handlers have begun once this returns. Without it the drain could start before the calls
  // were in flight, and the count of 2 below would depend on timing.
  ASSERT_TRUE(tools.awaitStarted(2));
  drain.request_stop();

  Response a = brief.read(), b = stuck.read();
  EXPECT_NE(a.body.find(R"("id":2,"result":{"content":[{"type":"text","text":"brief done"}]})"),
            std::string::npos)
      << a.body;
  EXPECT_NE(
      b.body.find(R"("id":3,"result":{"content":[{"type":"text","text":"stuck cancelled"}],"isError":true})"),
      std::string::npos)
      << b.body;
  // The standalone stream's body ends as a chunked body ends: read whole.
  std::string rest;
  EXPECT_NO_THROW(rest = stream.readRest());
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(closedWithin(idle.socket().native_handle(), 2s));
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(served.get());
  std::lock_guard lock(counts.mu);
  EXPECT_EQ(counts.inFlight, 2u);
  EXPECT_EQ(counts.finished, 1u);
  EXPECT_EQ(counts.cancelled, 1u);
}

TEST(Drain, StdioStopsReadingAndAnswersItsCalls) {
  Tools tools;
  auto server = makeServer(tools);
  // The server reads in[0] and writes out[1]; the test writes in[1] and reads out[0].
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::stop_source drain;
  Counts counts;
  StdioOptions options;
  // The same token stops the connection's read and, as begin, starts the drain, so one
  // request_stop() does both.
  options.stop = drain.get_token();
  StdioConnection conn(in[0], out[1], std::move(options));
  auto served = std::async(std::launch::async, [&] {
    return serveConnection(*server, conn, drainCounting(drain.get_token(), counts));
  });
  const std::string input =
      initialize(1) + "\n" + initialized + "\n" + callTool(2, "brief") + "\n" + callTool(3, "stuck") + "\n";
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ASSERT_TRUE(tools.awaitStarted(2));
  // The input stays open: the read waiting on it must give up by itself.
  drain.request_stop();
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(served.get());
  ::close(out[1]);
  std::string written;
  char buf[4096];
  // The loop ends at end of file, which comes only because out[1] was closed just before; with a
  // write end still open the last read would block.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) written.append(buf, static_cast<size_t>(n));
  EXPECT_NE(
      written.find(R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"brief done"}]}})"),
      std::string::npos)
      << written;
  EXPECT_NE(written.find(
                R"("id":3,"result":{"content":[{"type":"text","text":"stuck cancelled"}],"isError":true})"),
            std::string::npos)
      << written;
  {
    std::lock_guard lock(counts.mu);
    EXPECT_EQ(counts.inFlight, 2u);
    EXPECT_EQ(counts.finished, 1u);
    EXPECT_EQ(counts.cancelled, 1u);
  }
  for (int fd : {in[0], in[1], out[0]}) ::close(fd);
}

// A write that fails ends the session with the write's error, even while the
// reader waits for input that never comes.
TEST(Drain, StdioWriteFailureEndsTheSession) {
  Tools tools;
  auto server = makeServer(tools);
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  // As the program does: the write fails with EPIPE instead of killing.
  auto before = ::signal(SIGPIPE, SIG_IGN);
  // No stop token and no drain are given, and in[1] stays open, so neither a stop request nor end
  // of input can end this session.
  StdioConnection conn(in[0], out[1]);
  auto served = std::async(std::launch::async, [&] { return serveConnection(*server, conn); });
  // One request is enough: its answer is the write that meets the closed pipe.
  const std::string input = initialize(1) + "\n";
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  auto r = served.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "write error: Broken pipe");
  for (int fd : {in[0], in[1], out[1]}) ::close(fd);
  ::signal(SIGPIPE, before);
}

}  // namespace
