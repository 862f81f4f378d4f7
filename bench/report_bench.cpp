// The cost the report tool adds to one statistics exchange, and whether
// concurrent report calls wait for each other.
//
// BM_BareExchange is the authenticated GET of the very URL the tool sends,
// body read whole; BM_ReportCall is the whole tool call (arguments, dates,
// URL, exchange, decoding, envelope text). Compare their medians.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/url.hpp"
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

}  // namespace

BENCHMARK_MAIN();
