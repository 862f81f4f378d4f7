// Progress on long calls, end to end: the real binary against an Orvalis
// server that takes 12 s to answer, over stdio and over HTTP. Each test runs
// its calls at once, so that it waits for the slow server once: a call with
// a token hears of it twice, with growing figures, and then gets its answer;
// a call without a token hears nothing; a call cancelled before its first
// report hears nothing either.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "app/server_process.hpp"
#include "base/strings.hpp"
#include "support/fake_orvalis.hpp"
#include "support/free_port.hpp"
#include "support/http_client.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int slowMs = 12000;

// A fake whose statistics pages and queue directory both take `slowMs`.
std::unique_ptr<testing::FakeOrvalis> slowOrvalis() {
  testing::FakeOrvalis::Options o;
  o.statsDelayMs = slowMs;
  auto fake = std::make_unique<testing::FakeOrvalis>(o);
  testing::FakeResponse queues;
  queues.body = R"([{"nome_coda":"All","composizione_coda":"300|301"}])";
  queues.delayMs = slowMs;
  fake->script("/queue/jsonEditorApi.do", queues);
  return fake;
}

std::string meta(std::string_view token) {
  return token.empty() ? std::string() : base::cat(R"(,"_meta":{"progressToken":")", token, R"("})");
}

std::string report(int id, std::string_view token) {
  return base::cat(
      R"({"jsonrpc":"2.0","id":)", id,
      R"(,"method":"tools/call","params":{"name":"ov_run_historical_report","arguments":{"queues":["300"],"from":"2024-01-01.00:00:00","to":"2024-01-02.00:00:00","blocks":["DetailsDO.ExecutiveSummary"]})",
      meta(token), "}}");
}
std::string realtime(int id) {
  return base::cat(
      R"({"jsonrpc":"2.0","id":)", id,
      R"(,"method":"tools/call","params":{"name":"ov_realtime","arguments":{"queues":["300"],"blocks":["RealTimeDO.RTRiassunto"]}}})");
}
std::string queueTool(int id, std::string_view token) {
  return base::cat(R"({"jsonrpc":"2.0","id":)", id,
                   R"(,"method":"tools/call","params":{"name":"ov_list_available_queues","arguments":{})",
                   meta(token), "}}");
}
std::string queueRead(int id, std::string_view token) {
  return base::cat(R"({"jsonrpc":"2.0","id":)", id,
                   R"(,"method":"resources/read","params":{"uri":"ov://queues")", meta(token), "}}");
}
std::string cancel(int id) {
  return base::cat(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)", id, "}}");
}

// Reads the messages of one transport in the order they were written: the
// progress each token heard before its call was answered, and whatever came
// after an answer.
struct Heard {
  std::map<std::string, std::vector<std::pair<int64_t, std::string>>> progress;  // token: (figure, message)
  std::map<int64_t, bool> answered;
  std::vector<std::string> late;  // progress for a call already answered
  std::map<std::string, int64_t> callOf;

  void take(const std::string& text) {
    auto v = json::parse(text);
    ASSERT_TRUE(v && v->isObject()) << text;
    if (const json::Value* id = v->find("id")) {
      answered[std::stoll(id->text)] = true;
      return;
    }
    const json::Value* method = v->find("method");
    ASSERT_TRUE(method && method->text == "notifications/progress") << text;
    const json::Value* p = v->find("params");
    ASSERT_TRUE(p && p->find("progressToken") && p->find("progress") && p->find("message")) << text;
    std::string token = p->find("progressToken")->text;
    if (answered[callOf[token]]) late.push_back(text);
    progress[token].emplace_back(std::stoll(p->find("progress")->text), p->find("message")->text);
  }

  // Two reports, growing, in the promised words, for a call that waited 12 s.
  void expectTwoReports(const std::string& token) {
    SCOPED_TRACE(token);
    const auto& seen = progress[token];
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[0].first, 5);
    EXPECT_GT(seen[1].first, seen[0].first);
    EXPECT_GE(seen[1].first, 10);
    for (const auto& [figure, message] : seen)
      EXPECT_TRUE(std::regex_match(
          message, std::regex(base::cat("waiting on Orvalis for ", figure, R"( s, \d+\.\d MB received)"))))
          << message;
  }
};

TEST(ProgressProcess, StdioReportsLongCallsAheadOfTheirAnswers) {
  auto fake = slowOrvalis();
  fs::path dir = fs::temp_directory_path() / ("kestrova-progress-stdio-" + std::to_string(getpid()));
  fs::create_directories(dir);
  testing::ServerProcess server({"--orvalis", fake->baseUrl(), "--logfile", (dir / "mcp.log").string()},
                                {"OVUSER=robot:secret"});
  server.send(support::initialize() + "\n" + support::initialized + "\n");
  ASSERT_TRUE(
      server.waitFor([](const std::string& t) { return t.find("\"id\":1,") != std::string::npos; }, 30s));
  server.send(report(2, "with-token") + "\n" + realtime(3) + "\n" + report(4, "cancelled") + "\n" +
              queueRead(5, "queues") + "\n");
  ASSERT_TRUE(fake->waitForRequests(4, 10s));
  server.send(cancel(4) + "\n");

  auto answeredAll = [](const std::string& t) {
    for (int id : {2, 3, 4, 5})
      if (t.find(base::cat("\"id\":", id, ",")) == std::string::npos) return false;
    return true;
  };
  ASSERT_TRUE(server.waitFor(answeredAll, 60s)) << server.output();
  Heard heard;
  heard.callOf = {{"with-token", 2}, {"cancelled", 4}, {"queues", 5}};
  std::string out = server.output();
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    heard.take(out.substr(at, nl - at));
  heard.expectTwoReports("with-token");
  heard.expectTwoReports("queues");
  EXPECT_EQ(heard.progress.count("cancelled"), 0u);
  EXPECT_EQ(heard.progress.size(), 2u);  // none for the call without a token
  EXPECT_TRUE(heard.late.empty()) << heard.late.front();
  server.closeInput();
  fs::remove_all(dir);
}

TEST(ProgressProcess, HttpReportsOnTheEventStreamOfEachPost) {
  auto fake = slowOrvalis();
  const uint16_t port = support::freeLoopbackPort();
  fs::path dir = fs::temp_directory_path() / ("kestrova-progress-http-" + std::to_string(getpid()));
  fs::create_directories(dir);
  testing::ServerProcess server({"--http", base::cat("127.0.0.1:", port), "--orvalis", fake->baseUrl(),
                                 "--logfile", (dir / "mcp.log").string()},
                                {"OVUSER=robot:secret"});
  std::unique_ptr<support::Client> control;
  for (int i = 0; i < 300 && !control; ++i) {
    try {
      control = std::make_unique<support::Client>(port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(control) << "the server did not listen";
  const std::string session = support::openSession(*control);
  const support::Headers version = {{"Mcp-Protocol-Version", "2025-06-18"}};

  // One connection per call: each POST's answer is a stream of its own.
  struct Post {
    int id;
    std::string body;
    std::unique_ptr<support::Client> client;
    std::future<support::Response> answer;
  };
  std::vector<Post> posts;
  posts.push_back({2, report(2, "with-token"), nullptr, {}});
  posts.push_back({3, realtime(3), nullptr, {}});
  posts.push_back({4, report(4, "cancelled"), nullptr, {}});
  posts.push_back({5, queueTool(5, "queues"), nullptr, {}});
  for (Post& p : posts) {
    p.client = std::make_unique<support::Client>(port);
    p.client->write("POST", p.body, session, version);
    p.answer = std::async(std::launch::async, [c = p.client.get()] { return c->read(); });
  }
  ASSERT_TRUE(fake->waitForRequests(4, 10s));
  EXPECT_EQ(control->send("POST", cancel(4), session, version).status, 202u);

  Heard heard;
  heard.callOf = {{"with-token", 2}, {"cancelled", 4}, {"queues", 5}};
  for (Post& p : posts) {
    SCOPED_TRACE(p.id);
    ASSERT_EQ(p.answer.wait_for(60s), std::future_status::ready);
    support::Response r = p.answer.get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
    std::vector<std::string> events = support::events(r.body);
    ASSERT_FALSE(events.empty());
    // The answer closes its own stream: everything before it is about this call.
    EXPECT_NE(events.back().find(base::cat("\"id\":", p.id, ",")), std::string::npos) << events.back();
    for (const std::string& e : events) heard.take(e);
  }
  heard.expectTwoReports("with-token");
  heard.expectTwoReports("queues");
  EXPECT_EQ(heard.progress.count("cancelled"), 0u);
  EXPECT_EQ(heard.progress.size(), 2u);
  EXPECT_TRUE(heard.late.empty()) << heard.late.front();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrova
