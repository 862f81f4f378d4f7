// The queue directory call against the fake server on loopback: the time the
// client adds over the bare HTTP exchange, and calls per second with eight
// concurrent callers. Also: many slow statistics calls at once must not wait
// for each other.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "ov/orvalis.hpp"
#include "support/fake_orvalis.hpp"
#include "support/wait_on.hpp"

using namespace kestrova;
using Clock = std::chrono::steady_clock;

namespace {

// The failure lines the client logs would drown the figures.
const bool quietLog = [] {
  base::processlog::setDestination(open("/dev/null", O_WRONLY));
  return true;
}();

testing::FakeOrvalis& fake() {
  static testing::FakeOrvalis f;
  return f;
}

const ov::Orvalis& client() {
  static const ov::Orvalis o(fake().baseUrl(), "robot:secret");
  return o;
}

// The client's calls, waited for on the calling thread.
base::Expected<std::vector<ov::queueGroup>> queuesNow() {
  return testing::waitOn<base::Expected<std::vector<ov::queueGroup>>>(
      [](auto then) { client().fetchQueues({}, then); });
}

bool statsOk(const ov::OvStatsParams& p) {
  auto r =
      testing::waitOn<base::Expected<ov::OvStatsResponse>>([&](auto then) { client().OvStats({}, p, then); });
  return r && r->Result.Status == "OK";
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
    auto groups = queuesNow();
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
    auto groups = queuesNow();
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
        if (statsOk(p)) ++ok;
      });
    for (auto& t : threads) t.join();
    if (ok != 50) state.SkipWithError("a call failed");
  }
  fake().clearScripts();
}
BENCHMARK(BM_FiftySlowCallsAtOnce)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A listener that never accepts, its queue filled: connecting to it hangs.
struct Unaccepting {
  int fd = -1;
  uint16_t port = 0;
  std::vector<int> fillers;
  Unaccepting() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    listen(fd, 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
  }
  ~Unaccepting() {
    for (int c : fillers) close(c);
    close(fd);
  }
};

// From the stop request to the call's return, for an exchange that hangs on
// a silent server (0) or in connect (1). Reported: median and worst, in
// microseconds.
void BM_CancelLatency(benchmark::State& state) {
  testing::FakeResponse silent;
  silent.neverAnswer = true;
  fake().script("/queue/jsonEditorApi.do", silent);
  Unaccepting jammed;
  const ov::Orvalis o(
      state.range(0) == 0 ? fake().baseUrl() : "http://127.0.0.1:" + std::to_string(jammed.port), "");
  std::vector<double> latency;
  for (auto _ : state) {
    std::stop_source src;
    Clock::time_point returned;
    std::thread call([&] {
      auto r = testing::waitOn<base::Expected<ov::OvEditorListResponse>>(
          [&](auto then) { o.OvEditorList(src.get_token(), "queue", then); });
      returned = Clock::now();
      benchmark::DoNotOptimize(r);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto stopped = Clock::now();
    src.request_stop();
    call.join();
    latency.push_back(std::chrono::duration<double, std::micro>(returned - stopped).count());
  }
  fake().clearScripts();
  state.counters["median_us"] = median(latency);
  state.counters["max_us"] = *std::max_element(latency.begin(), latency.end());
}
BENCHMARK(BM_CancelLatency)->Arg(0)->Arg(1)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
