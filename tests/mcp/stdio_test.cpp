// Reading newline-delimited messages from a pipe: long messages arriving in
// pieces come out whole and in order with the short ones around them.

#include "mcp/stdio.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "base/strings.hpp"
#include "mcp/harness.hpp"
#include "mcp/server.hpp"
#include "mcp/test_features.hpp"

namespace kestrova {
namespace {

std::string echoCall(int id, const std::string& text) {
  return base::cat(R"({"jsonrpc":"2.0","id":)", id,
                   R"(,"method":"tools/call","params":{"name":"echo","arguments":{"s":")", text, R"("}}})");
}

std::string ping(int id) { return base::cat(R"({"jsonrpc":"2.0","id":)", id, R"(,"method":"ping"})"); }

// The id an answer line carries, as written.
std::string idOf(const std::string& answer) {
  auto at = answer.find("\"id\":");
  if (at == std::string::npos) return "?";
  at += 5;
  return answer.substr(at, answer.find(',', at) - at);
}

TEST(Stdio, LongMessagesAmongShortOnesComeOutWhole) {
  mcp::Server server{mcp::Implementation{"test-server", "1.0"}, mcp::ServerOptions{"", nullptr, 2}};
  testing::addTestFeatures(server);
  testing::PipeSession s(server);
  s.send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  ASSERT_NE(s.recv().find("\"id\":1,"), std::string::npos);
  s.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  // A message of several megabytes with a short one right behind it in the
  // same write: the long one leaves the reader's buffer, the short one must
  // stay behind in it.
  std::string first(3 << 20, 'x');
  // One arriving in pieces that each end in a '}' inside its string, so the
  // reader tries, and has to go on, after every piece.
  std::string second;
  for (int i = 0; i < 40; ++i) second += std::string(50000, 'y') + "}";
  // Sent from a thread of its own: the answers run to megabytes and come
  // while the input is still being written, so both pipes must keep moving.
  std::thread writer([&] {
    s.sendRaw(echoCall(2, first) + "\n" + ping(3) + "\n");
    std::string line = echoCall(4, second) + "\n" + ping(5) + "\n";
    for (size_t at = 0; at < line.size(); at += 50001) s.sendRaw(line.substr(at, 50001));
  });

  std::map<std::string, std::string> answers;
  for (int i = 0; i < 4; ++i) {
    std::string a = s.recv(std::chrono::seconds(60));
    answers[idOf(a)] = a;
  }
  writer.join();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers["3"], R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(answers["5"], R"({"jsonrpc":"2.0","id":5,"result":{}})");
  EXPECT_NE(answers["2"].find(R"(args={\"s\":\")" + first + R"(\"})"), std::string::npos);
  EXPECT_NE(answers["4"].find(R"(args={\"s\":\")" + second + R"(\"})"), std::string::npos);
  EXPECT_TRUE(s.finish());
}

// An answer whose lasting text is sent from where it is kept comes out as
// the same line as one holding that text as a string: answered on the
// reader's thread and held until it waits (several in one write), or from
// another thread and written at once.
// A batch's array that passes the bound goes out in parts as its answers
// come, as the same line; a message answered meanwhile waits for the array's
// end rather than landing inside it.
TEST(Stdio, BatchPastTheBoundGoesOutInPartsAsOneLine) {
  mcp::Server server{mcp::Implementation{"test-server", "1.0"}, mcp::ServerOptions{"", nullptr, 2}};
  testing::addTestFeatures(server);
  std::string batch = "[", answers = "[";
  for (int i = 0; i < 50; ++i) {
    batch += base::cat(i ? "," : "", ping(i));
    answers += base::cat(i ? "," : "", R"({"jsonrpc":"2.0","id":)", i, R"(,"result":{}})");
  }
  for (size_t bound : {size_t{0}, size_t{64}}) {
    testing::PipeSession s(server, bound);
    s.send(batch + "]");
    EXPECT_EQ(s.recv(), answers + "]") << bound;

    s.send(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    ASSERT_NE(s.recv().find("\"id\":1,"), std::string::npos);
    s.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // The batch's last member waits until it is cancelled; a ping comes
    // meanwhile.
    s.send(batch + R"(,{"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait"}}])");
    s.send(ping(99));
    ASSERT_TRUE(s.taken());
    s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w"}})");
    const std::string array =
        answers +
        R"(,{"jsonrpc":"2.0","id":"w","result":{"content":[{"type":"text","text":"stopped"}],"isError":true}}])";
    if (bound == 0) {
      // Held whole, the array comes once complete, after the ping's answer.
      EXPECT_EQ(s.recv(), R"({"jsonrpc":"2.0","id":99,"result":{}})");
      EXPECT_EQ(s.recv(), array);
    } else {
      EXPECT_EQ(s.recv(), array);
      EXPECT_EQ(s.recv(), R"({"jsonrpc":"2.0","id":99,"result":{}})");
    }
    EXPECT_TRUE(s.finish());
  }
}

TEST(Stdio, LastingTextsGoOutAsTheirText) {
  static const std::string doc = "# Doc\n" + std::string(70000, 'd') + "\"<&>\" \xe2\x80\xa8 end";
  using ToolResult = base::Expected<mcp::CallToolResult, mcp::RpcError>;
  mcp::Server server{mcp::Implementation{"test-server", "1.0"}, mcp::ServerOptions{}};
  const mcp::Tool schema{"", "", "", R"({"type":"object"})", ""};
  auto tool = [&](std::string name, bool lasting, mcp::HandlerKind kind) {
    mcp::Tool t = schema;
    t.name = std::move(name);
    auto ok = server.addTool(
        t,
        [lasting](std::stop_token, const mcp::CallToolRequest&) {
          return ToolResult(lasting ? model::lastingTextResult(doc) : model::textResult(doc));
        },
        kind);
    ASSERT_TRUE(ok);
  };
  tool("plain", false, mcp::HandlerKind::NeverBlocks);
  tool("now", true, mcp::HandlerKind::NeverBlocks);
  tool("later", true, mcp::HandlerKind::MayBlock);
  testing::PipeSession s(server);
  s.send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  ASSERT_NE(s.recv().find("\"id\":1,"), std::string::npos);
  s.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  auto call = [](int id, std::string_view name) {
    return base::cat(R"({"jsonrpc":"2.0","id":)", id, R"(,"method":"tools/call","params":{"name":")", name,
                     R"("}})", "\n");
  };
  s.sendRaw(call(2, "plain"));
  const std::string plain = s.recv();
  ASSERT_TRUE(plain.starts_with(R"({"jsonrpc":"2.0","id":2,"result":{"content":[)")) << plain;
  auto as = [&](int id) {
    std::string want = plain;
    want.replace(want.find("\"id\":2"), 6, base::cat("\"id\":", id));
    return want;
  };
  s.sendRaw(call(3, "now") + call(4, "now") + call(5, "plain") + call(6, "now"));
  for (int id : {3, 4, 5, 6}) EXPECT_EQ(s.recv(), as(id)) << id;
  s.sendRaw(call(7, "later"));
  EXPECT_EQ(s.recv(), as(7));
  EXPECT_TRUE(s.finish());
}

}  // namespace
}  // namespace kestrova
