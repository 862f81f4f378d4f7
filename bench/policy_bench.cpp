// What a queue policy adds to a report call: a policy of 1,000 rules over
// 10,000 queues (1,000 queue groups of ten), against the same provider
// without one, the two alternating call by call so that load from
// elsewhere on the machine hits both alike. The caller's grant is by queue
// id in one run and through a queue group in the other (decided with the
// kept queue directory). Then the cost of working out one caller's scope,
// paid once per policy, user and groups.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "ov/orvalis_provider.hpp"
#include "support/fake_orvalis.hpp"
#include "support/wait_on.hpp"

using namespace kestrova;
using kestrova::testing::FakeOrvalis;
using kestrova::testing::Row;

namespace {

constexpr int kRules = 1000;
constexpr int kQueuesPerGroup = 10;

std::string reportArgs(const std::string& a, const std::string& b) {
  return base::cat(
      R"({"queues":[")", a, R"(",")", b,
      R"("],"from":"2024-01-01.00:00:00","to":"2024-01-31.23:59:59","blocks":["OkDO.AgentsOnQueue"]})");
}

// Ten rows of eight columns, the size of a typical per-queue summary.
std::vector<Row> tenRows(const std::string&, const std::vector<std::string>&, const std::string&,
                         const std::string&) {
  std::vector<Row> rows;
  for (int i = 0; i < 10; ++i)
    rows.push_back({{"queue", "q700" + std::to_string(i % 2)},
                    {"agent", "Agent " + std::to_string(i)},
                    {"calls", std::to_string(40 + i)},
                    {"answered", std::to_string(35 + i)},
                    {"lost", "5"},
                    {"talk_time", "01:02:0" + std::to_string(i)},
                    {"avg_wait", "00:00:1" + std::to_string(i)},
                    {"service_level", "0.9" + std::to_string(i)}});
  return rows;
}

std::string queueName(int group, int i) { return base::cat("q", group * kQueuesPerGroup + i); }

FakeOrvalis& server() {
  static FakeOrvalis fake([] {
    FakeOrvalis::Options o;
    o.blockRows = tenRows;
    return o;
  }());
  static bool rows = [] {
    std::vector<Row> groups;
    for (int g = 0; g < kRules; ++g) {
      std::string comp;
      for (int i = 0; i < kQueuesPerGroup; ++i) comp += (i ? "|" : "") + queueName(g, i);
      groups.push_back({{"nome_coda", base::cat("G", g)}, {"composizione_coda", comp}});
    }
    fake.setQueueRows(std::move(groups));
    return true;
  }();
  (void)rows;
  return fake;
}

// Rule g grants group "team<g>" the ten queues of directory group G<g>, by
// id (odd rules) or by queue group (even ones), and names a user of its own.
std::shared_ptr<const ov::QueuePolicy> bigPolicy() {
  std::string text = R"({"rules": [)";
  for (int g = 0; g < kRules; ++g) {
    if (g) text += ",\n";
    text += base::cat(R"({"users": ["user)", g, R"("], "groups": ["team)", g, R"("], )");
    if (g % 2) {
      text += R"("queues": [)";
      for (int i = 0; i < kQueuesPerGroup; ++i) text += base::cat(i ? "," : "", '"', queueName(g, i), '"');
      text += "]}";
    } else {
      text += base::cat(R"("queueGroups": ["G)", g, R"("]})");
    }
  }
  text += R"(], "default": {"queues": []}})";
  auto p = ov::QueuePolicy::parse(text);
  return p ? *p : nullptr;
}

model::CallToolResult reportNow(const ov::OrvalisProvider& p, const model::CallToolRequest& req) {
  auto r = testing::waitOn<model::ToolOutcome>([&](auto reply) { p.runReport({}, req, reply); });
  return r ? std::move(*r) : model::textResult(std::move(r.error().message), true);
}

model::CallerRef caller(std::string user, std::vector<std::string> groups) {
  return std::make_shared<const model::Caller>(
      model::Caller{std::move(user), std::move(groups), model::AuthMethod::OAuth});
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// state.range(0): the rule granting q7000 and q7001 is 701 (by id) or 700
// (through group G700).
void BM_PolicyAddedPaired(benchmark::State& state) {
  auto policy = bigPolicy();
  if (!policy) return state.SkipWithError("policy did not parse");
  const int rule = static_cast<int>(state.range(0));
  // The queues named are two of the granting rule's.
  const std::string args = reportArgs(queueName(rule, 0), queueName(rule, 1));
  ov::Orvalis client(server().baseUrl(), "robot:secret");
  ov::OrvalisProvider plain(client);
  ov::OrvalisProvider scoped(client, {}, std::make_shared<ov::QueuePolicyHolder>(policy));
  // In a few groups besides, as a token's groups claim has them.
  auto who = caller("alice", {"everyone", base::cat("team", rule), "team-leads", "emea"});
  model::CallToolRequest req{"", "ov_run_historical_report", args, nullptr, who};
  if (auto r = reportNow(scoped, req); r.isError)
    return state.SkipWithError(r.content.empty() ? "refused" : r.content[0].text.c_str());

  std::vector<double> without, with;
  using us = std::chrono::duration<double, std::micro>;
  bool first = false;
  for (auto _ : state) {
    first = !first;
    auto t0 = std::chrono::steady_clock::now();
    auto a = reportNow(first ? plain : scoped, req);
    auto t1 = std::chrono::steady_clock::now();
    auto b = reportNow(first ? scoped : plain, req);
    auto t2 = std::chrono::steady_clock::now();
    if (a.isError || b.isError) state.SkipWithError("call failed");
    (first ? without : with).push_back(us(t1 - t0).count());
    (first ? with : without).push_back(us(t2 - t1).count());
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  const double w = median(without), s = median(with);
  state.counters["without_median_us"] = w;
  state.counters["with_median_us"] = s;
  state.counters["added_pct"] = w > 0 ? 100.0 * (s - w) / w : 0.0;
}
BENCHMARK(BM_PolicyAddedPaired)
    ->Arg(701)
    ->Arg(700)
    ->Iterations(3000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// One caller's scope worked out afresh: a new user each time, in ten groups,
// so ten rules apply.
void BM_ResolveScope(benchmark::State& state) {
  auto policy = bigPolicy();
  if (!policy) return state.SkipWithError("policy did not parse");
  std::vector<std::string> groups;
  for (int g = 0; g < 10; ++g) groups.push_back(base::cat("team", g * 97));
  int n = 0;
  for (auto _ : state) {
    model::Caller who{base::cat("user-", n++, "-x"), groups, model::AuthMethod::OAuth};
    benchmark::DoNotOptimize(policy->scopeOf(who));
  }
}
BENCHMARK(BM_ResolveScope)->Unit(benchmark::kMicrosecond);

// Parsing the file of 1,000 rules, as a start or a SIGHUP does.
void BM_ParsePolicy(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bigPolicy());
}
BENCHMARK(BM_ParsePolicy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
