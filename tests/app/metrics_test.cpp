// The metrics exposition, read back by a strict reader: what a known set of
// observed calls and exchanges must show, and the number forms and escapes
// of the text format.

#include "app/metrics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "app/exposition.hpp"
#include "app/exposition_reader.hpp"

namespace kestrova::app {
namespace {

using namespace std::chrono_literals;
using testing::Exposition;
using testing::LabelSet;

const std::string op = "mcp_server_operation_duration_seconds";
const std::string ex = "kestrova_orvalis_exchange_duration_seconds";

void call(Metrics& m, std::string_view method, std::string_view registered, std::chrono::nanoseconds took,
          const mcp::RpcError* error = nullptr, bool isError = false) {
  mcp::CallInfo info{
      mcp::findMethod(method), "s1", "as the client wrote it", "", !registered.empty(), false, registered};
  m.begin(info);
  mcp::Outcome outcome = mcp::Result{mcp::textResult("x", isError), std::nullopt};
  if (error) outcome = base::unexpected(*error);
  const mcp::EncodedAnswer answer;
  m.end(info, mcp::CallOutcome{took, &outcome, &answer});
}

TEST(MetricsExposition, NumberForms) {
  struct {
    uint64_t ns;
    std::string text;
  } seconds[] = {{0, "0"}, {1, "0.000000001"}, {1500000000, "1.5"}, {2000000000, "2"}, {123000, "0.000123"}};
  for (const auto& c : seconds) EXPECT_EQ(nanosAsSeconds(c.ns), c.text) << c.ns;
  struct {
    double v;
    std::string text;
  } reals[] = {{0.1, "0.1"},       {1766000000.25, "1766000000.25"},
               {INFINITY, "+Inf"}, {-INFINITY, "-Inf"},
               {NAN, "NaN"},       {3, "3"}};
  for (const auto& c : reals) EXPECT_EQ(real(c.v), c.text);
}

// Label values and help text keep their backslashes, quotes and line feeds
// through the escapes, and an empty value leaves its label out.
TEST(MetricsExposition, EscapesReadBack) {
  app::Exposition w;
  const std::string odd = "ov://x/{a}\"\\\n\xc3\xa9";
  w.family("t_total", "counter", "a \\ help\nline");
  w.sample("t_total", {{"v", odd}, {"empty", ""}}, "1");
  std::string text = w.take();
  EXPECT_EQ(text,
            "# HELP t_total a \\\\ help\\nline\n# TYPE t_total "
            "counter\nt_total{v=\"ov://x/{a}\\\"\\\\\\n\xc3\xa9\"} 1\n");
  Exposition e(text);
  EXPECT_EQ(e.family("t_total").help, "a \\ help\nline");
  EXPECT_EQ(e.value("t_total", {{"v", odd}}), 1);
}

// The reader itself must refuse what it exists to catch.
TEST(MetricsExposition, StrictReaderRefusesFaults) {
  const std::string head = "# HELP h x\n# TYPE h histogram\n";
  const char* bad[] = {
      "# TYPE g gauge\ng 1\n",                                     // no HELP
      "# HELP g x\n# TYPE g gauge\ng{a=\"1\"} 1\ng{a=\"1\"} 2\n",  // a series twice
      "# HELP g x\n# TYPE g gauge\ng{a=\"\\t\"} 1\n",              // an escape the format lacks
      "# HELP g x\n# TYPE g gauge\ng{__a=\"1\"} 1\n",              // a reserved label name
      "# HELP g x\n# TYPE g gauge\ng 1",                           // no final line feed
      "# HELP g x\n# TYPE g gauge\nother 1\n",                     // a sample of another family
  };
  for (const char* t : bad) EXPECT_THROW(Exposition{t}, std::runtime_error) << t;
  const std::string badHistograms[] = {
      head + "h_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",  // not cumulative
      head + "h_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n",                           // no +Inf
      head + "h_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n",                        // count differs
      head + "h_bucket{le=\"+Inf\"} 1\nh_count 1\n",                                 // no sum
  };
  for (const auto& t : badHistograms) EXPECT_THROW(Exposition{t}, std::runtime_error) << t;
  EXPECT_NO_THROW(Exposition{head + "h_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 1\nh_sum 0.5\nh_count 1\n"});
}

// A known sequence of calls lands in the right series and buckets, with
// exact sums; a tool name the server does not know never becomes a label.
TEST(Metrics, OperationsBySeries) {
  Metrics m;
  const mcp::RpcError invalid{-32602, "unknown tool", {}};
  call(m, "tools/call", "ov_realtime", 100ms);              // a bound is inclusive: le=0.1
  call(m, "tools/call", "ov_realtime", 100ms + 1ns);        // just past it: le=0.2
  call(m, "tools/call", "ov_realtime", 400s);               // past every bound
  call(m, "tools/call", "ov_realtime", 2s, nullptr, true);  // an isError result
  call(m, "tools/call", "", 1ms, &invalid);                 // refused: no handler ran
  call(m, "resources/read", "ov://queues", 3ms);
  call(m, "ping", "", 5us);
  mcp::CallInfo pending{mcp::findMethod("tools/call"), "s1", "ov_realtime", "", true, false, "ov_realtime"};
  m.begin(pending);  // still running when scraped

  Exposition e(m.render());
  auto ok = e.histogram(op, {{"mcp_method_name", "tools/call"}, {"gen_ai_tool_name", "ov_realtime"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->count, 3);
  EXPECT_DOUBLE_EQ(ok->sum, 400.200000001);
  auto le = [&](double bound) {
    for (auto [b, n] : ok->buckets)
      if (b == bound) return n;
    return -1.0;
  };
  EXPECT_EQ(le(0.05), 0);
  EXPECT_EQ(le(0.1), 1);
  EXPECT_EQ(le(0.2), 2);
  EXPECT_EQ(le(300), 2);
  EXPECT_EQ(ok->buckets.size(), 15u);

  auto toolError = e.histogram(
      op,
      {{"mcp_method_name", "tools/call"}, {"gen_ai_tool_name", "ov_realtime"}, {"error_type", "tool_error"}});
  ASSERT_TRUE(toolError);
  EXPECT_EQ(toolError->count, 1);
  EXPECT_EQ(toolError->sum, 2);
  auto refused = e.histogram(op, {{"mcp_method_name", "tools/call"}, {"error_type", "-32602"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->count, 1);
  auto read = e.histogram(op, {{"mcp_method_name", "resources/read"}, {"mcp_resource_uri", "ov://queues"}});
  ASSERT_TRUE(read);
  EXPECT_DOUBLE_EQ(read->sum, 0.003);
  ASSERT_TRUE(e.histogram(op, {{"mcp_method_name", "ping"}}));
  EXPECT_EQ(e.series(op).size(), 5u);

  EXPECT_EQ(e.value("kestrova_mcp_requests_in_flight"), 1);
  EXPECT_EQ(e.value("kestrova_mcp_requests_total", {{"era", "legacy"}}), 7);
  EXPECT_EQ(e.value("kestrova_mcp_requests_total", {{"era", "modern"}}), 0);
  for (const auto& s : e.family(op).samples)
    for (const auto& [k, v] : s.labels) EXPECT_NE(v, "as the client wrote it") << k;
}

TEST(Metrics, ExchangesByKindAndOutcome) {
  Metrics m;
  using ov::ExchangeEnd;
  using ov::RequestKind;
  m.waiting(+1);
  m.waiting(+1);
  m.waiting(-1);
  m.finished({RequestKind::Stats, ExchangeEnd::Answered, 200, 30ms, 1000});
  m.finished({RequestKind::Stats, ExchangeEnd::Answered, 204, 10ms, 24});
  m.finished({RequestKind::Stats, ExchangeEnd::Answered, 503, 1ms, 7});
  m.finished({RequestKind::Realtime, ExchangeEnd::Timeout, 0, 500ms, 0});
  m.finished({RequestKind::EditorList, ExchangeEnd::Cancelled, 0, 2ms, 0});
  m.finished({RequestKind::EditorList, ExchangeEnd::Stall, 200, 1s, 5});
  m.finished({RequestKind::EditorList, ExchangeEnd::TooLarge, 200, 1s, 9});
  m.finished({RequestKind::EditorList, ExchangeEnd::Failed, 0, 1s, 0});

  Exposition e(m.render());
  struct {
    const char* kind;
    const char* outcome;
    double count, sum;
  } want[] = {{"OvStats", "2xx", 2, 0.04},       {"OvStats", "5xx", 1, 0.001},
              {"OvRealtime", "timeout", 1, 0.5}, {"OvEditorList", "cancelled", 1, 0.002},
              {"OvEditorList", "stall", 1, 1},   {"OvEditorList", "too_large", 1, 1},
              {"OvEditorList", "error", 1, 1}};
  for (const auto& w : want) {
    auto h = e.histogram(ex, {{"kind", w.kind}, {"outcome", w.outcome}});
    ASSERT_TRUE(h) << w.kind << " " << w.outcome;
    EXPECT_EQ(h->count, w.count) << w.kind << " " << w.outcome;
    EXPECT_DOUBLE_EQ(h->sum, w.sum) << w.kind << " " << w.outcome;
  }
  EXPECT_EQ(e.series(ex).size(), std::size(want));
  EXPECT_EQ(e.value("kestrova_orvalis_received_bytes_total", {{"kind", "OvStats"}}), 1031);
  EXPECT_EQ(e.value("kestrova_orvalis_received_bytes_total", {{"kind", "OvRealtime"}}), 0);
  EXPECT_EQ(e.value("kestrova_orvalis_received_bytes_total", {{"kind", "OvEditorList"}}), 14);
  EXPECT_EQ(e.value("kestrova_orvalis_exchanges_waiting"), 1);
}

// Families that only some set-ups have: the HTTP listener's counters once it
// is watched, readiness once checked; the process's figures always.
TEST(Metrics, ListenerReadinessAndProcess) {
  Metrics m;
  Exposition before(m.render());
  EXPECT_FALSE(before.has("kestrova_orvalis_ready"));
  EXPECT_FALSE(before.has("kestrova_mcp_sessions_open"));

  auto counters = std::make_shared<mcp::http::ServeCounters>();
  counters->sessionsOpen = 10000;
  counters->connectionsOpen = 3;
  counters->connectionsRefused = 2;
  m.watch(counters);
  m.setOrvalisReady(false);
  Exposition e(m.render());
  EXPECT_EQ(e.value("kestrova_mcp_sessions_open"), 10000);
  EXPECT_EQ(e.value("kestrova_http_connections_open"), 3);
  EXPECT_EQ(e.value("kestrova_http_connections_refused_total"), 2);
  EXPECT_EQ(e.value("kestrova_orvalis_ready"), 0);
  m.setOrvalisReady(true);
  EXPECT_EQ(Exposition(m.render()).value("kestrova_orvalis_ready"), 1);

  EXPECT_GT(*e.value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(*e.value("process_threads"), 1);
  // A pipe opened between two scrapes shows as two descriptors more.
  double fds = *e.value("process_open_fds");
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  EXPECT_EQ(Exposition(m.render()).value("process_open_fds"), fds + 2);
  ::close(ends[0]);
  ::close(ends[1]);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(*e.value("process_start_time_seconds"), now + 1);
  EXPECT_GT(*e.value("process_start_time_seconds"), now - 3600);
}

// Refusals by reason: every reason is there at 0 before the first one, the
// transport's move with what it tells, the policy's with refused tool
// results; a tool error that is no refusal moves none of them.
TEST(Metrics, RefusedRequestsByReason) {
  Metrics m;
  const std::string name = "kestrova_mcp_requests_refused_total";
  const char* reasons[] = {"missing_token", "invalid_token", "insufficient_scope", "auth_unavailable",
                           "policy"};
  Exposition before(m.render());
  EXPECT_EQ(before.family(name).type, "counter");
  EXPECT_EQ(before.family(name).samples.size(), 5u);
  for (const char* r : reasons) EXPECT_EQ(before.value(name, {{"reason", r}}), 0) << r;
  EXPECT_FALSE(before.value("kestrova_audit_write_errors_total"));

  using Reason = mcp::http::Refusal::Reason;
  for (Reason r : {Reason::InvalidToken, Reason::InvalidToken, Reason::MissingToken, Reason::AuthUnavailable})
    m.refused(mcp::http::Refusal{r, 401, nullptr, "", "POST", "/mcp", ""});
  mcp::CallInfo info{mcp::findMethod("tools/call"), "s1", "ov_realtime", "", true, false, "ov_realtime"};
  for (bool refused : {true, false}) {
    model::CallToolResult r = mcp::textResult("refused", true);
    r.refused = refused;
    mcp::Outcome outcome = mcp::Result{std::move(r), std::nullopt};
    const mcp::EncodedAnswer answer;
    m.begin(info);
    m.end(info, mcp::CallOutcome{1ms, &outcome, &answer});
  }
  m.watchAudit([] { return uint64_t{3}; });

  Exposition e(m.render());
  EXPECT_EQ(e.value(name, {{"reason", "missing_token"}}), 1);
  EXPECT_EQ(e.value(name, {{"reason", "invalid_token"}}), 2);
  EXPECT_EQ(e.value(name, {{"reason", "insufficient_scope"}}), 0);
  EXPECT_EQ(e.value(name, {{"reason", "auth_unavailable"}}), 1);
  EXPECT_EQ(e.value(name, {{"reason", "policy"}}), 1);
  EXPECT_EQ(e.value("kestrova_audit_write_errors_total"), 3);
}

}  // namespace
}  // namespace kestrova::app
