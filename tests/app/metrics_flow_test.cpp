// The metrics of a real session: the server with the Orvalis provider and
// the metrics observer, its HTTP client talking to the fake Orvalis server
// over loopback. After successes, an isError result, a time-out, a cancelled
// call and a refused one, the exposition counts each where it belongs.

#include <gtest/gtest.h>

#include <thread>

#include "app/exposition_reader.hpp"
#include "app/metrics.hpp"
#include "mcp/memory_transport.hpp"
#include "mcp/transport.hpp"
#include "ov/orvalis_provider.hpp"
#include "support/fake_orvalis.hpp"

namespace kestrova::app {
namespace {

using namespace std::chrono_literals;

std::string request(int id, std::string_view method, std::string_view params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}";
}

const std::string reportCall =
    R"({"name":"ov_run_historical_report","arguments":{"queues":["300"],"from":"2024-03-04.00:00:00","to":"2024-03-04.23:59:59","blocks":["X"]}})";
const std::string statsPath = "/OvStats/jsonStatsApi.do";

size_t requestsTo(const testing::FakeOrvalis& fake, std::string_view path) {
  size_t n = 0;
  for (const auto& r : fake.requests())
    if (r.target.find(path) != std::string::npos) ++n;
  return n;
}

TEST(MetricsFlow, KnownSessionShowsInTheExposition) {
  testing::FakeOrvalis fake;
  auto metrics = std::make_shared<Metrics>();
  ov::HttpClientOptions bounds;
  bounds.totalTimeout = std::chrono::duration<double>(2);
  // One Metrics object observes both sides, the HTTP exchanges here and the MCP calls through the
  // server options below, so a single exposition shows both.
  bounds.observer = metrics;
  ov::OrvalisProvider provider(ov::Orvalis(fake.baseUrl(), "robot:secret", ov::HttpClient::create(bounds)));

  mcp::Server server(mcp::Implementation{"t", "1"}, mcp::ServerOptions{"", nullptr, 1000, {metrics}});
  ASSERT_TRUE(server.addProvider(provider));
  auto [serverEnd, client] = mcp::memoryPair();
  std::thread serving([&server, &conn = *serverEnd] { EXPECT_TRUE(mcp::serveConnection(server, conn)); });

  int id = 0;
  // Ids count up from 1, and the id is returned so that the cancellation can name its call.
  auto send = [&](std::string_view method, std::string_view params) {
    client->write(request(++id, method, params));
    return id;
  };
  // Takes the next message without matching its id, which works because each request is answered
  // before the next is sent. On no answer the check here fails and an empty string comes back.
  auto answer = [&] {
    auto a = client->readWithin(20s);
    EXPECT_TRUE(a && *a) << "no answer";
    return a && *a ? **a : std::string();
  };
  send("initialize",
       R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}})");
  answer();
  client->write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  send("tools/call", R"({"name":"ov_list_available_queues"})");
  EXPECT_EQ(answer().find(R"("isError":true)"), std::string::npos);
  for (int i = 0; i < 2; ++i) {
    send("tools/call", reportCall);
    EXPECT_EQ(answer().find(R"("isError":true)"), std::string::npos);
  }

  testing::FakeResponse broken;
  broken.status = 500;
  broken.body = "down";
  // From here on statistics requests fail, while the editor lists keep their usual answers; the
  // two successes therefore have to come first.
  fake.script(statsPath, broken);
  send("tools/call", reportCall);
  EXPECT_NE(answer().find(R"("isError":true)"), std::string::npos);

  testing::FakeResponse hang;
  hang.neverAnswer = true;
  fake.script(statsPath, hang);
  send("tools/call", reportCall);  // ends at the 2 s bound
  EXPECT_NE(answer().find("timeout: exchange not complete after 2 s"), std::string::npos);

  size_t before = fake.requestCount();
  int cancelled = send("tools/call", reportCall);
  // The call must have reached the fake server before it is cancelled, or there might be no
  // exchange under way to count as cancelled. The path still hangs, so the cancellation is what
  // ends the call ahead of the 2 s bound.
  ASSERT_TRUE(fake.waitForRequests(before + 1, 10s));
  client->write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                std::to_string(cancelled) + "}}");
  // A cancelled call is still answered; reading that answer here keeps it from being taken for the
  // next call's.
  EXPECT_NE(answer().find("context canceled"), std::string::npos);

  send("tools/call", R"({"name":"no_such_tool"})");
  EXPECT_NE(answer().find("-32602"), std::string::npos);

  testing::Exposition e(metrics->render());
  const std::string op = "mcp_server_operation_duration_seconds";
  const std::string ex = "kestrova_orvalis_exchange_duration_seconds";
  // A missing series counts as 0, so a wrong label shows up as a failed comparison.
  auto count = [&](const std::string& family, const testing::LabelSet& labels) {
    auto h = e.histogram(family, labels);
    return h ? h->count : 0.0;
  };
  const std::string report = "ov_run_historical_report";
  EXPECT_EQ(count(op, {{"mcp_method_name", "initialize"}}), 1);
  EXPECT_EQ(count(op, {{"mcp_method_name", "tools/call"}, {"gen_ai_tool_name", "ov_list_available_queues"}}),
            1);
  EXPECT_EQ(count(op, {{"mcp_method_name", "tools/call"}, {"gen_ai_tool_name", report}}), 2);
  // The three are the 500, the time-out and the cancelled call; the two successes stand in a
  // series without error_type.
  EXPECT_EQ(
      count(op,
            {{"mcp_method_name", "tools/call"}, {"gen_ai_tool_name", report}, {"error_type", "tool_error"}}),
      3);
  // The refused call is looked up without a tool name: the unknown name the client sent is not
  // among the labels.
  EXPECT_EQ(count(op, {{"mcp_method_name", "tools/call"}, {"error_type", "-32602"}}), 1);
  // The five series are initialize, the queue list, the report's successes, the report's errors
  // and the refused call.
  EXPECT_EQ(e.series(op).size(), 5u);
  // The timed-out call took the whole bound, and the handler's time is what
  // is summed.
  auto failed = e.histogram(
      op, {{"mcp_method_name", "tools/call"}, {"gen_ai_tool_name", report}, {"error_type", "tool_error"}});
  ASSERT_TRUE(failed);
  EXPECT_GE(failed->sum, 2.0);
  // The upper mark also catches a wrong unit: 2 s summed as milliseconds would be 2000.
  EXPECT_LT(failed->sum, 30.0);

  // Five report calls make five statistics exchanges, 2 + 1 + 1 + 1 by outcome; the other calls
  // add none of this kind.
  EXPECT_EQ(count(ex, {{"kind", "OvStats"}, {"outcome", "2xx"}}), 2);
  EXPECT_EQ(count(ex, {{"kind", "OvStats"}, {"outcome", "5xx"}}), 1);
  EXPECT_EQ(count(ex, {{"kind", "OvStats"}, {"outcome", "timeout"}}), 1);
  EXPECT_EQ(count(ex, {{"kind", "OvStats"}, {"outcome", "cancelled"}}), 1);
  // How many editor lists the provider fetches is not fixed here, so the metric is compared with
  // what the fake server itself received.
  const size_t editorLists = requestsTo(fake, "/jsonEditorApi.do");
  EXPECT_GE(editorLists, 1u);
  EXPECT_EQ(count(ex, {{"kind", "OvEditorList"}, {"outcome", "2xx"}}), editorLists);
  auto timedOut = e.histogram(ex, {{"kind", "OvStats"}, {"outcome", "timeout"}});
  ASSERT_TRUE(timedOut);
  EXPECT_GE(timedOut->sum, 2.0);
  EXPECT_GT(*e.value("kestrova_orvalis_received_bytes_total", {{"kind", "OvStats"}}), 0);
  EXPECT_GT(*e.value("kestrova_orvalis_received_bytes_total", {{"kind", "OvEditorList"}}), 0);
  EXPECT_EQ(e.value("kestrova_orvalis_exchanges_waiting"), 0);
  EXPECT_EQ(e.value("kestrova_mcp_requests_in_flight"), 0);
  // Eight requests: initialize, the queue list, two good reports, the 500, the time-out, the
  // cancelled call and the refused one. The two notifications are not counted.
  EXPECT_EQ(e.value("kestrova_mcp_requests_total", {{"era", "legacy"}}), 8);

  // Closing the client's end lets serveConnection return, so the join can finish before the server
  // and the connection that the thread refers to are destroyed.
  client->close();
  serving.join();
}

}  // namespace
}  // namespace kestrova::app
