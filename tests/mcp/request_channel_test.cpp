// Notifications about a request on its own way back: progress for clients
// that asked for it, nothing for those that did not, and never anything
// after the request's answer or its cancellation.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "json/value.hpp"
#include "mcp/harness.hpp"
#include "mcp/server.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using ToolOutcome = base::Expected<mcp::CallToolResult, mcp::RpcError>;

mcp::Tool tool(std::string name) { return mcp::Tool{std::move(name), "", "", R"({"type":"object"})", ""}; }

// Runs the handshake that the tool calls below come after. The notification at the end has no
// answer, so there is nothing to receive for it. Id 0 is used here, and the tests number their own
// requests from 1.
void initialize(testing::PipeSession& s) {
  s.send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  ASSERT_NE(s.recv().find("\"id\":0"), std::string::npos);
  s.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

// Pastes JSON fragments together without quoting or checking them. A string id must bring its own
// quotes, and meta must be empty or begin with a comma, because it lands straight after the
// arguments.
std::string call(std::string_view id, std::string_view name, std::string_view meta) {
  return base::cat(R"({"jsonrpc":"2.0","id":)", id, R"(,"method":"tools/call","params":{"name":")", name,
                   R"(","arguments":{})", meta, "}}");
}

// A handler that reports twice before it answers, whether it waits without a
// thread or on one of its own.
TEST(RequestChannel, ProgressGoesOutForTheClientsTokenAheadOfTheAnswer) {
  mcp::Server server{mcp::Implementation{"t", "1"}, mcp::ServerOptions{}};
  // The channel must exist even when the client sent no token; progress() then simply sends
  // nothing, so a handler need not ask first.
  auto report = [](const std::shared_ptr<mcp::RequestChannel>& ch) {
    ASSERT_TRUE(ch);
    ch->progress(5, "waiting for 5 s");
    // An empty message leaves the "message" member out of the notification, and the fraction must
    // come through as 10.5.
    ch->progress(10.5, "");
  };
  ASSERT_TRUE(
      server.addTool(tool("async"), mcp::AsyncToolHandler([&](std::stop_token, const mcp::CallToolRequest& r,
                                                              mcp::Reply<mcp::CallToolResult> reply) {
                       report(r.channel);
                       reply(mcp::textResult("done"));
                     })));
  ASSERT_TRUE(
      server.addTool(tool("blocking"), [&](std::stop_token, const mcp::CallToolRequest& r) -> ToolOutcome {
        report(r.channel);
        return mcp::textResult("done");
      }));
  testing::PipeSession s(server);
  initialize(s);

  struct Case {
    std::string_view meta;
    std::string_view token;  // as it must come back; empty: no progress at all
  };
  // Strings and numbers count as tokens. A missing token, null, an object or a _meta that is not
  // an object all mean that no progress was asked for, and the call itself still succeeds.
  const Case cases[] = {
      {R"(,"_meta":{"progressToken":"abc-1"})", R"("abc-1")"},
      {R"(,"_meta":{"progressToken":"\u00e9t\u00e9"})", R"("\u00e9t\u00e9")"},  // as the client wrote it
      {R"(,"_meta":{"progressToken":42})", "42"},
      {"", ""},
      {R"(,"_meta":{})", ""},
      {R"(,"_meta":{"progressToken":null})", ""},
      {R"(,"_meta":{"progressToken":{"a":1}})", ""},
      {R"(,"_meta":"x")", ""},
  };
  // All the calls share id 7, which works because each is answered before the next one is sent.
  for (std::string_view name : {"async", "blocking"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(base::cat(name, " ", c.meta));
      s.send(call("7", name, c.meta));
      if (!c.token.empty()) {
        EXPECT_EQ(
            s.recv(),
            base::cat(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)",
                      c.token, R"(,"progress":5,"message":"waiting for 5 s"}})"));
        EXPECT_EQ(
            s.recv(),
            base::cat(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)",
                      c.token, R"(,"progress":10.5}})"));
      }
      // With no token this is the first line read after the call, so a stray notification would
      // show up here as a mismatch.
      EXPECT_EQ(s.recv(), R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"done"}]}})");
    }
  }
  EXPECT_TRUE(s.finish());
}

// Every call's reporter sends as fast as it can on a thread of its own while
// another thread answers the call: whichever wins, no report of a call may
// follow its answer, and reports stop by themselves once it is out.
TEST(RequestChannel, NoNotificationFollowsTheAnswerWhenBothRace) {
  mcp::Server server{mcp::Implementation{"t", "1"}, mcp::ServerOptions{}};
  // Guards the thread list, which the handlers fill and the test empties at the end.
  std::mutex mu;
  std::vector<std::thread> threads;
  ASSERT_TRUE(
      server.addTool(tool("racing"), mcp::AsyncToolHandler([&](std::stop_token, const mcp::CallToolRequest& r,
                                                               mcp::Reply<mcp::CallToolResult> reply) {
                       std::lock_guard lock(mu);
                       // The loop has no other exit than progress() returning false. Were it to go
                       // on returning true after the answer, the join at the end would hang.
                       threads.emplace_back([ch = r.channel] {
                         for (int k = 1; ch->progress(k, ""); ++k) {
                         }
                       });
                       // The short sleep lets the reporter get going, so that the answer is likely
                       // to land in the middle of its stream.
                       threads.emplace_back([reply = std::move(reply)] {
                         std::this_thread::sleep_for(200us);
                         reply(mcp::textResult("done"));
                       });
                     })));
  testing::PipeSession s(server);
  initialize(s);
  constexpr int n = 40;
  for (int i = 1; i <= n; ++i)
    s.send(call(base::cat(i), "racing", base::cat(R"(,"_meta":{"progressToken":)", i, "}")));

  // Each call's token is the same number as its id, so a progress line can be checked against the
  // answers already seen.
  std::set<int64_t> answered;
  std::map<int64_t, int64_t> last;  // token: the last progress seen
  while (answered.size() < size_t{n}) {
    std::string line = s.recv(10s);
    auto v = json::parse(line);
    ASSERT_TRUE(v && v->isObject()) << line;
    if (const json::Value* id = v->find("id")) {
      // insert() reports false for an id already in the set, which catches a call answered twice.
      EXPECT_TRUE(answered.insert(std::stoll(id->text)).second) << line;
      continue;
    }
    const json::Value* p = v->find("params");
    ASSERT_TRUE(p && p->find("progressToken") && p->find("progress")) << line;
    int64_t token = std::stoll(p->find("progressToken")->text);
    int64_t progress = std::stoll(p->find("progress")->text);
    EXPECT_FALSE(answered.count(token)) << "after its answer: " << line;
    // A token not seen before starts at 0 in the map and reports start at 1, so the first one
    // passes. After that a repeated or reordered report fails: 4 after 4, or 3 after 4.
    EXPECT_GT(progress, last[token]) << line;
    last[token] = progress;
  }
  {
    // An answer can arrive while its handler is still inside the lock, so taking the lock waits
    // for the last handler to finish adding threads.
    std::lock_guard lock(mu);
    for (auto& t : threads) t.join();
  }
  // Every reporter has stopped: the next line is the ping's answer.
  s.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(s.recv(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  EXPECT_TRUE(s.finish());
}

TEST(RequestChannel, NothingIsSentForACancelledRequest) {
  mcp::Server server{mcp::Implementation{"t", "1"}, mcp::ServerOptions{}};
  // The handler only stores its channel and reply, so the test decides when to report and when to
  // answer.
  std::mutex mu;
  std::shared_ptr<mcp::RequestChannel> channel;
  mcp::Reply<mcp::CallToolResult> parked;
  ASSERT_TRUE(
      server.addTool(tool("parked"), mcp::AsyncToolHandler([&](std::stop_token, const mcp::CallToolRequest& r,
                                                               mcp::Reply<mcp::CallToolResult> reply) {
                       std::lock_guard lock(mu);
                       channel = r.channel;
                       parked = std::move(reply);
                     })));
  testing::PipeSession s(server);
  initialize(s);
  s.send(call("1", "parked", R"(,"_meta":{"progressToken":"t"})"));
  s.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  // The ping serves as a barrier: its answer shows that the call sent before it has reached the
  // handler, so channel and parked are set.
  ASSERT_EQ(s.recv(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  std::lock_guard lock(mu);
  ASSERT_TRUE(channel && channel->wantsProgress());
  EXPECT_TRUE(channel->progress(1, "before"));
  EXPECT_NE(s.recv().find(R"("progress":1,"message":"before")"), std::string::npos);

  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  s.send(R"({"jsonrpc":"2.0","id":"q","method":"ping"})");
  // A cancellation has no answer of its own, so a second ping shows that it has been taken in.
  ASSERT_EQ(s.recv(), R"({"jsonrpc":"2.0","id":"q","result":{}})");
  // The reply is still open at this point, so it is the cancellation alone that shuts the channel.
  EXPECT_FALSE(channel->progress(2, "after"));
  // Cancelling does not take away the right to answer: the handler's reply still goes out, marked
  // as an error by the second argument.
  parked(mcp::textResult("stopped", true));
  // The answer comes next, with no report before it.
  EXPECT_EQ(
      s.recv(),
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"stopped"}],"isError":true}})");
  // Once answered, the channel stays shut, and holding on to it does no harm.
  EXPECT_FALSE(channel->progress(3, "answered"));
  EXPECT_TRUE(s.finish());
}

}  // namespace
}  // namespace kestrova
