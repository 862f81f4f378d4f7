// Handlers that wait without a thread, and the boundary that keeps a
// handler's exception from reaching anything but its own request.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "mcp/harness.hpp"
#include "mcp/methods.hpp"
#include "mcp/server.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using ToolOutcome = base::Expected<mcp::CallToolResult, mcp::RpcError>;

// Reads the process's thread count from Linux's /proc; "Threads:" is eight characters long, and
// stoul skips the blanks after it. The result is 0 if no such line is found.
size_t threadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

// Messages may arrive on a server thread while the test reads them, so both sides take the mutex.
struct Log : mcp::LogHandler {
  void handle(const mcp::LogRecord& r) override {
    std::lock_guard lock(mu);
    lines.push_back(r.message);
  }
  // Returns a copy, so the caller can go through the lines without holding the lock.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Records what observers are told, to check that an async call is seen
// begun and ended exactly once.
struct Observer : mcp::CallObserver {
  // Only tools/call is counted; the pings and the handshake that the tests send would otherwise
  // upset the exact totals.
  void begin(const mcp::CallInfo& i) override {
    if (i.method->name == "tools/call") ++begun;
  }
  void end(const mcp::CallInfo& i, const mcp::CallOutcome& o) override {
    if (i.method->name != "tools/call") return;
    ++ended;
    if (o.error()) ++failed;
  }
  std::atomic<int> begun{0}, ended{0}, failed{0};
};

// "later" parks its reply for the test to give; "stoppable" answers from
// inside its stop; "now" answers before it returns, twice (the second is
// dropped); "throws_*" throw.
struct AsyncServer {
  // The arguments are kept as a string of their own because the request is only lent to the
  // handler, and the later answer quotes them to show which call it belongs to.
  struct Parked {
    std::string arguments;
    mcp::Reply<mcp::CallToolResult> reply;
  };
  // A stop_callback can be neither copied nor moved, so it is built in place inside the optional.
  // It is declared after reply and therefore destroyed first; its destructor waits for a callback
  // running on another thread, so the callback never finds reply gone.
  struct Stoppable {
    mcp::Reply<mcp::CallToolResult> reply;
    std::optional<std::stop_callback<std::function<void()>>> onStop;
  };

  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<Observer> observer = std::make_shared<Observer>();
  // Placed after log and observer, which its initializer reads, and before the containers, so
  // replies still parked at the end are destroyed while the server exists.
  mcp::Server server{mcp::Implementation{"t", "1"}, mcp::ServerOptions{"", log, 100, {observer}}};
  std::mutex mu;
  std::deque<Parked> parked;
  std::deque<Stoppable> stoppable;

  static mcp::Tool tool(std::string name) {
    return mcp::Tool{std::move(name), "", "", R"({"type":"object"})", ""};
  }

  // The handlers capture this, so the object has to stay where it was built. Registration is
  // checked with EXPECT because ASSERT returns from the function, which a constructor does not
  // allow.
  AsyncServer() {
    using mcp::CallToolRequest;
    EXPECT_TRUE(
        server.addTool(tool("later"), mcp::AsyncToolHandler([this](std::stop_token, const CallToolRequest& r,
                                                                   mcp::Reply<mcp::CallToolResult> reply) {
                         std::lock_guard lock(mu);
                         parked.push_back({r.arguments, std::move(reply)});
                       })));
    EXPECT_TRUE(server.addTool(tool("stoppable"),
                               mcp::AsyncToolHandler([this](std::stop_token stop, const CallToolRequest&,
                                                            mcp::Reply<mcp::CallToolResult> reply) {
                                 std::lock_guard lock(mu);
                                 // References to deque elements stay valid when more are added at
                                 // the end, so the callback may keep &s; a vector could move the
                                 // element away.
                                 Stoppable& s = stoppable.emplace_back();
                                 s.reply = std::move(reply);
                                 // If stop was already requested, emplace runs the callback at
                                 // once on this thread, so reply must be set beforehand. The
                                 // callback must not lock mu either, as this thread already holds
                                 // it.
                                 s.onStop.emplace(stop, [&s] { s.reply(mcp::textResult("stopped", true)); });
                               })));
    EXPECT_TRUE(server.addTool(tool("now"), mcp::AsyncToolHandler([](std::stop_token, const CallToolRequest&,
                                                                     mcp::Reply<mcp::CallToolResult> reply) {
                                 reply(mcp::textResult("first"));
                                 reply(mcp::textResult("second"));
                               })));
    EXPECT_TRUE(server.addTool(
        tool("throws_async"),
        mcp::AsyncToolHandler([](std::stop_token, const CallToolRequest&, mcp::Reply<mcp::CallToolResult>) {
          throw std::bad_alloc();
        })));
    EXPECT_TRUE(server.addTool(
        tool("throws_blocking"),
        [](std::stop_token, const CallToolRequest&) -> ToolOutcome { throw std::bad_alloc(); }));
    // The same kind of failure from a handler registered as NeverBlocks, so that this way of
    // running a handler is covered as well.
    EXPECT_TRUE(server.addTool(
        tool("throws_inline"),
        [](std::stop_token, const CallToolRequest&) -> ToolOutcome { throw std::runtime_error("boom"); },
        mcp::HandlerKind::NeverBlocks));
    // An int has no what(), so the answer and the log can only say "unknown exception".
    EXPECT_TRUE(
        server.addResource(mcp::Resource{"test://throws", "throws", "", "", ""},
                           mcp::AsyncResourceHandler([](std::stop_token, const mcp::ReadResourceRequest&,
                                                        mcp::Reply<mcp::ReadResourceResult>) { throw 42; })));
  }

  size_t parkedCount() {
    std::lock_guard lock(mu);
    return parked.size();
  }
};

// Takes the session through the MCP handshake that precedes tool calls. A failed ASSERT here
// leaves only this helper, not the calling test.
void initialize(testing::PipeSession& s) {
  s.send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  ASSERT_NE(s.recv().find("\"id\":0"), std::string::npos);
  s.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // Answered once the notification was taken.
  s.send(R"({"jsonrpc":"2.0","id":"ready","method":"ping"})");
  ASSERT_EQ(s.recv(), R"({"jsonrpc":"2.0","id":"ready","result":{}})");
}

// The tool name and arguments are pasted in unescaped, so the name must need no JSON escapes and
// args must already be valid JSON.
std::string call(int id, std::string_view tool, std::string_view args = "{}") {
  return base::cat(R"({"jsonrpc":"2.0","id":)", id, R"(,"method":"tools/call","params":{"name":")", tool,
                   R"(","arguments":)", args, "}}");
}

TEST(AsyncHandlers, WaitingCallsHoldNoThreadAndAreAnsweredWhenTheirReplyComes) {
  AsyncServer as;
  testing::PipeSession s(as.server);
  initialize(s);
  // Measured after the handshake, so the threads the session needs for itself are already counted.
  const size_t before = threadCount();
  constexpr int n = 300;
  for (int i = 1; i <= n; ++i) s.send(call(i, "later", base::cat("{\"n\":", i, "}")));
  // The ping is sent last but must be answered first: 300 calls without a reply may not hold up
  // the session. By then each of them must have reached its handler.
  s.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(s.recv(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  ASSERT_EQ(as.parkedCount(), size_t{n});
  // A small allowance for helper threads; one waiting thread per call would add 300.
  EXPECT_LE(threadCount(), before + 2);

  // Answered from another thread, in reverse order: each answer goes to its id.
  std::thread([&] {
    // The thread is joined before any answer is read, so every reply has been given by then, the
    // one for id 300 first.
    std::lock_guard lock(as.mu);
    for (auto it = as.parked.rbegin(); it != as.parked.rend(); ++it)
      it->reply(mcp::textResult("got " + it->arguments));
  }).join();
  // Ids run from 1 to n, so slot 0 stays unused. Reading n lines with no id repeated means that
  // every call was answered once.
  std::vector<bool> seen(n + 1);
  for (int i = 0; i < n; ++i) {
    std::string line = s.recv();
    auto at = line.find("\"id\":");
    ASSERT_NE(at, std::string::npos) << line;
    // The text "id": is five characters long, and stoi stops at the comma after the number.
    int id = std::stoi(line.substr(at + 5));
    // The arguments are JSON quoted inside a JSON string, so for id 7 the text appears as got
    // {\"n\":7} with its quotes escaped.
    EXPECT_EQ(line,
              base::cat(R"({"jsonrpc":"2.0","id":)", id,
                        R"(,"result":{"content":[{"type":"text","text":"got {\"n\":)", id, R"(}"}]}})"));
    EXPECT_FALSE(seen[id]);
    seen[id] = true;
  }
  EXPECT_EQ(as.observer->begun, n);
  EXPECT_EQ(as.observer->ended, n);
  EXPECT_TRUE(s.finish());
}

TEST(AsyncHandlers, ACancelledCallMayAnswerFromInsideItsStopAndASecondReplyIsDropped) {
  AsyncServer as;
  testing::PipeSession s(as.server);
  initialize(s);
  s.send(call(1, "stoppable"));
  // This answer arrives first, which shows that call 1 is still waiting when the cancellation is
  // sent.
  s.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(s.recv(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // The notification requests stop on call 1's token; the stored callback then gives the reply,
  // and the client still receives it as a normal result.
  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  EXPECT_EQ(
      s.recv(),
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"stopped"}],"isError":true}})");
  s.send(call(3, "now"));
  EXPECT_EQ(s.recv(), R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"first"}]}})");
  // Had the second reply been sent, its line would arrive here in place of the ping's answer.
  s.send(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  EXPECT_EQ(s.recv(), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  // One end for the stopped call and one for "now"; the dropped reply must not add a third.
  EXPECT_EQ(as.observer->ended, 2);
  EXPECT_TRUE(s.finish());
}

// Each case throws from a different kind of handler. The client gets the JSON-RPC internal error
// code -32603 with the exception's text, and the log line also names the method and the tool or
// resource.
TEST(ExceptionBoundary, AThrowingHandlerFailsItsRequestAloneWithOneLogLine) {
  struct Case {
    std::string request;
    std::string answer;
    std::string logLine;
  } cases[] = {
      {call(1, "throws_blocking"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"internal error: std::bad_alloc"}})",
       R"(internal error in tools/call "throws_blocking": std::bad_alloc)"},
      {call(2, "throws_inline"),
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"internal error: boom"}})",
       R"(internal error in tools/call "throws_inline": boom)"},
      {call(3, "throws_async"),
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"internal error: std::bad_alloc"}})",
       R"(internal error in tools/call "throws_async": std::bad_alloc)"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":{"uri":"test://throws"}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"internal error: unknown exception"}})",
       R"(internal error in resources/read "test://throws": unknown exception)"},
  };
  AsyncServer as;
  testing::PipeSession s(as.server);
  initialize(s);
  for (const auto& c : cases) {
    // Earlier lines are counted first, so the check covers only what this request adds.
    size_t logged = as.log->snapshot().size();
    s.send(c.request);
    EXPECT_EQ(s.recv(), c.answer);
    // Taken as soon as the answer is read and without waiting, so the server has to log the
    // failure before it sends the answer.
    auto lines = as.log->snapshot();
    ASSERT_EQ(lines.size(), logged + 1) << c.request;
    EXPECT_EQ(lines.back(), c.logLine);
    // The session goes on.
    s.send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
    EXPECT_EQ(s.recv(), R"({"jsonrpc":"2.0","id":"after","result":{}})");
  }
  EXPECT_TRUE(s.finish());
}

}  // namespace
}  // namespace kestrova
