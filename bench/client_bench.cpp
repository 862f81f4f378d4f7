// The queue directory call against the fake server on loopback: the time the
// client adds over the bare HTTP exchange, and calls per second with eight
// concurrent callers. Also: many slow statistics calls at once must not wait
// for each other.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ov/orvalis.hpp"
#include "support/fake_orvalis.hpp"

using namespace kestrova;
using Clock = std::chrono::steady_clock;

namespace {

testing::FakeOrvalis& fake() {
  static testing::FakeOrvalis f;
  return f;
}

ov::Orvalis& client() {
  static ov::Orvalis o = [] {
    ov::Orvalis x;
    x.BaseURL = fake().baseUrl();
    x.Creds = "robot:secret";
    return x;
  }();
  return o;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

size_t sink(char*, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(size * n, '\0');
  return size * n;
}

// Each iteration makes three calls, interleaved so that drift hits all alike:
// a plain libcurl easy handle (the bare exchange), the project's HTTP client
// alone, and the whole queue directory call (URL, exchange, decoding,
// directory, JSON text). Reported: the medians, in microseconds.
void BM_QueueDirectoryAddedTime(benchmark::State& state) {
  const std::string url = fake().baseUrl() + "/queue/jsonEditorApi.do";
  CURL* easy = curl_easy_init();
  std::string bareBody;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_USERPWD, "robot:secret");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bareBody);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  ov::HttpRequest req{url,
                      {{"Content-Type", "application/json"}, {"Authorization", "Basic cm9ib3Q6c2VjcmV0"}}};
  auto http = ov::HttpClient::defaultClient();
  std::vector<double> bare, viaClient, full;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bareBody.clear();
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("bare exchange failed");
    auto t1 = Clock::now();
    auto r = http->get({}, req);
    if (!r || r->status != 200) state.SkipWithError("client exchange failed");
    auto t2 = Clock::now();
    auto groups = client().fetchQueues({});
    if (!groups) state.SkipWithError("queue directory failed");
    std::string text = ov::queuesToJSON(*groups);
    auto t3 = Clock::now();
    benchmark::DoNotOptimize(text);
    bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    viaClient.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    full.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
  }
  curl_easy_cleanup(easy);
  state.counters["bare_us"] = median(bare);
  state.counters["http_client_us"] = median(viaClient);
  state.counters["directory_us"] = median(full);
  state.counters["added_us"] = median(full) - median(bare);
}
BENCHMARK(BM_QueueDirectoryAddedTime)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Calls per second with eight callers sharing the one default client.
void BM_QueueDirectoryConcurrent(benchmark::State& state) {
  for (auto _ : state) {
    auto groups = client().fetchQueues({});
    if (!groups) state.SkipWithError("queue directory failed");
    std::string text = ov::queuesToJSON(*groups);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueDirectoryConcurrent)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMicrosecond);

// Fifty statistics calls at once against a back end that answers each after
// one second: together they take about one second.
void BM_FiftySlowCallsAtOnce(benchmark::State& state) {
  testing::FakeResponse slow;
  slow.body =
      R"j({"result":{"Status":"OK","Description":"","Time elapsed (ms)":1000,"OV Version":"x"},"B":[]})j";
  slow.delayMs = 1000;
  fake().script("/OvStats/jsonStatsApi.do", slow);
  for (auto _ : state) {
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; ++i)
      threads.emplace_back([&] {
        ov::OvStatsParams p;
        p.Queues = {"1"};
        p.Blocks = {"B"};
        if (client().OvStats({}, p).Result.Status == "OK") ++ok;
      });
    for (auto& t : threads) t.join();
    if (ok != 50) state.SkipWithError("a call failed");
  }
  fake().clearScripts();
}
BENCHMARK(BM_FiftySlowCallsAtOnce)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
