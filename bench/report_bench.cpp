// The cost the report tool adds to one statistics exchange, and whether
// concurrent report calls wait for each other.
//
// BM_BareExchange is the authenticated GET of the very URL the tool sends,
// body read whole; BM_ReportCall is the whole tool call (arguments, dates,
// URL, exchange, decoding, envelope text). Compare their medians.
//
// After the benchmarks, the peak memory of report calls on a 100 MB answer,
// each measured in a fresh process so that nothing else counts: one call,
// one call whose text is then encoded as the JSON-RPC answer, and four
// calls at once.
//
//   report_bench                                  the benchmarks, then the figures
//   report_bench --peak <base URL> <calls> <encode>  (internal) prints answer size, RSS before, peak RSS

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/memory.hpp"
#include "base/url.hpp"
#include "mcp/answer.hpp"
#include "ov/orvalis_provider.hpp"
#include "support/fake_orvalis.hpp"
#include "support/wait_on.hpp"

using namespace kestrova;
using kestrova::testing::FakeOrvalis;
using kestrova::testing::FakeResponse;
using kestrova::testing::Row;

namespace {

const char* const kArgs =
    R"({"queues":["300","301"],"from":"2024-01-01.00:00:00","to":"2024-01-31.23:59:59","blocks":["OkDO.AgentsOnQueue"]})";
const char* const kTarget =
    "/OvStats/jsonStatsApi.do?block=OkDO.AgentsOnQueue&from=2024-01-01.00%3A00%3A00&jsonFormat=simple"
    "&queues=300%7C301&to=2024-01-31.23%3A59%3A59";

// Ten rows of eight columns, the size of a typical per-queue summary.
std::vector<Row> tenRows(const std::string&, const std::vector<std::string>&, const std::string&,
                         const std::string&) {
  std::vector<Row> rows;
  for (int i = 0; i < 10; ++i)
    rows.push_back({{"queue", std::to_string(300 + i % 2)},
                    {"agent", "Agent " + std::to_string(i)},
                    {"calls", std::to_string(40 + i)},
                    {"answered", std::to_string(35 + i)},
                    {"lost", "5"},
                    {"talk_time", "01:02:0" + std::to_string(i)},
                    {"avg_wait", "00:00:1" + std::to_string(i)},
                    {"service_level", "0.9" + std::to_string(i)}});
  return rows;
}

FakeOrvalis& server() {
  static FakeOrvalis fake([] {
    FakeOrvalis::Options o;
    o.blockRows = tenRows;
    return o;
  }());
  return fake;
}

// The exchange alone, waited for on this thread.
ov::GetResult getNow(const ov::OrvalisProvider& p, std::chrono::steady_clock::time_point start,
                     const base::Url& url) {
  auto r = testing::waitOn<base::Expected<ov::GetResult>>(
      [&](auto then) { p.client().doGet({}, start, url, then); });
  return r ? std::move(*r) : ov::GetResult{};
}

// The whole tool call, its reply waited for on this thread.
model::CallToolResult reportNow(const ov::OrvalisProvider& p, const model::CallToolRequest& req) {
  auto r = testing::waitOn<model::ToolOutcome>([&](auto reply) { p.runReport({}, req, reply); });
  return r ? std::move(*r) : model::textResult(std::move(r.error().message), true);
}

ov::OrvalisProvider provider(const std::string& base) {
  return ov::OrvalisProvider(ov::Orvalis(base, "robot:secret"));
}

std::optional<base::Url> statsUrl() {
  auto url = base::parseUrl(server().baseUrl() + kTarget);
  if (!url) return std::nullopt;
  return *url;
}

void BM_BareExchange(benchmark::State& state) {
  ov::OrvalisProvider o = provider(server().baseUrl());
  auto url = statsUrl();
  if (!url) return state.SkipWithError("bad URL");
  for (auto _ : state) {
    auto r = getNow(o, std::chrono::steady_clock::now(), *url);
    if (r.status != 200) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_BareExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReportCall(benchmark::State& state) {
  ov::OrvalisProvider o = provider(server().baseUrl());
  model::CallToolRequest req{"", "ov_run_historical_report", kArgs};
  for (auto _ : state) {
    auto r = reportNow(o, req);
    if (r.isError) state.SkipWithError("report failed");
    benchmark::DoNotOptimize(r.content.front().text.data());
  }
}
BENCHMARK(BM_ReportCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The two above alternate call by call here, so that load from elsewhere on
// the machine hits both alike; the counters give each median and their
// difference, the time the tool adds to the exchange.
void BM_AddedTimePaired(benchmark::State& state) {
  ov::OrvalisProvider o = provider(server().baseUrl());
  auto url = statsUrl();
  if (!url) return state.SkipWithError("bad URL");
  model::CallToolRequest req{"", "ov_run_historical_report", kArgs};
  std::vector<double> bare, call;
  using us = std::chrono::duration<double, std::micro>;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto g = getNow(o, t0, *url);
    auto t1 = std::chrono::steady_clock::now();
    auto r = reportNow(o, req);
    auto t2 = std::chrono::steady_clock::now();
    if (g.status != 200 || r.isError) state.SkipWithError("call failed");
    bare.push_back(us(t1 - t0).count());
    call.push_back(us(t2 - t1).count());
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  double b = median(bare), c = median(call);
  state.counters["bare_median_us"] = b;
  state.counters["call_median_us"] = c;
  state.counters["added_median_us"] = c - b;
}
BENCHMARK(BM_AddedTimePaired)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// 50 report calls at once against a back end that takes a second to answer:
// the whole batch should take about one second, not fifty.
void BM_Concurrent50SlowReports(benchmark::State& state) {
  FakeOrvalis slow;
  FakeResponse r;
  r.delayMs = 1000;
  r.body =
      R"j({"result":{"Status":"OK","Description":"","Time elapsed (ms)":1000,"OV Version":"x"},"B":[]})j";
  slow.script("/OvStats/jsonStatsApi.do", r);
  ov::OrvalisProvider o = provider(slow.baseUrl());
  model::CallToolRequest req{"", "ov_run_historical_report", kArgs};
  double worst = 0;
  for (auto _ : state) {
    std::atomic<int> failed{0};
    auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> calls;
      for (int i = 0; i < 50; ++i)
        calls.emplace_back([&] {
          if (reportNow(o, req).isError) ++failed;
        });
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    worst = std::max(worst, secs);
    if (failed) state.SkipWithError("a report call failed");
  }
  state.counters["worst_s"] = worst;
}
BENCHMARK(BM_Concurrent50SlowReports)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A statistics answer of about `bytes`: rows of ten string columns, in an
// order the server might use, a few of them with text to escape.
std::string bigAnswer(size_t bytes) {
  static const char* const cols[10] = {"QueueName", "AgentId",   "CallsTaken", "AvgTalk", "Date",
                                       "MaxWait",   "Abandoned", "Service",    "Level",   "Note"};
  std::string s;
  s.reserve(bytes + 4096);
  s += R"j({"result":{"Status":"OK","Description":"","Time elapsed (ms)":1234,"OV Version":"19.2.1"},)j";
  s += R"j("OkDO.AgentsOnQueue":[)j";
  uint32_t x = 12345;
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  char buf[64];
  for (bool first = true; s.size() < bytes; first = false) {
    if (!first) s += ',';
    s += '{';
    for (int c = 0; c < 10; ++c) {
      if (c) s += ',';
      s += '"';
      s += cols[c];
      s += "\":\"";
      if (c == 9)
        std::snprintf(buf, sizeof buf, (next() % 50 == 0) ? "R&D <team> note %u" : "plain note number %u",
                      next() % 100000);
      else
        std::snprintf(buf, sizeof buf, "%u", next() % 100000000);
      s += buf;
      s += '"';
    }
    s += '}';
  }
  s += "]}";
  return s;
}

long statusKb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  return -1;
}

// One measurement in this fresh process: `calls` report calls at once, the
// text of each optionally encoded as the engine does before it is sent.
int peakMode(const char* base, int calls, bool encode) {
  base::keepFreedMemory();  // as the server runs
  ov::OrvalisProvider o = provider(base);
  model::CallToolRequest req{"", "ov_run_historical_report", kArgs};
  const long before = statusKb("VmRSS:");
  std::atomic<int> failed{0};
  std::atomic<size_t> textBytes{0};
  {
    std::vector<std::jthread> running;
    for (int i = 0; i < calls; ++i)
      running.emplace_back([&] {
        auto r = testing::waitOn<bool>([&](auto then) {
          o.runReport({}, req, [&, then](model::ToolOutcome out) {
            bool ok = out && !out->isError;
            if (ok) textBytes += out->content.front().text.size();
            if (ok && encode) {
              mcp::Outcome whole = mcp::Result{std::move(*out), std::nullopt};
              ok = mcp::encodeAnswerGivingUp("1", whole).size() > 0;
            }
            then(ok);
          });
        });
        if (!r) ++failed;
      });
  }
  std::printf("%zu %ld %ld %d\n", textBytes.load() / static_cast<size_t>(calls), before, statusKb("VmHWM:"),
              failed.load());
  return 0;
}

// Runs peakMode in a fresh process against `fake` and prints its figures.
void reportPeak(const FakeOrvalis& fake, size_t answerBytes, int calls, bool encode, const char* what) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string cmd = self + " --peak " + fake.baseUrl() + " " + std::to_string(calls) + (encode ? " 1" : " 0");
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return;
  size_t text = 0;
  long before = 0, peak = 0;
  int failed = 0;
  if (std::fscanf(p, "%zu %ld %ld %d", &text, &before, &peak, &failed) == 4) {
    const double grown = static_cast<double>(peak - before) * 1024;
    std::printf("%s: answer %.1f MB, text %.1f MB; peak RSS %.1f MB, %.1f MB above the start = %.2f x %s%s\n",
                what, static_cast<double>(answerBytes) / 1e6, static_cast<double>(text) / 1e6,
                static_cast<double>(peak) * 1024 / 1e6, grown / 1e6,
                grown / static_cast<double>(answerBytes * static_cast<size_t>(calls)),
                calls > 1 ? "their answers" : "the answer", failed ? " (A CALL FAILED)" : "");
  }
  pclose(p);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--peak") == 0)
    return peakMode(argv[2], std::atoi(argv[3]), std::strcmp(argv[4], "1") == 0);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const size_t answerBytes = size_t{100} << 20;
  FakeOrvalis big([] {
    FakeOrvalis::Options o;
    o.threads = 4;
    return o;
  }());
  FakeResponse r;
  r.body = bigAnswer(answerBytes);
  const size_t size = r.body.size();
  big.script("/OvStats/jsonStatsApi.do", std::move(r));
  reportPeak(big, size, 1, false, "one report call");
  reportPeak(big, size, 1, true, "one report call, its answer encoded");
  reportPeak(big, size, 4, true, "four report calls at once, answers encoded");
  return 0;
}
