// What collecting metrics costs, measured in one process against itself:
//   - HTTP "tools/call" throughput (the block catalog tool, 8 keep-alive
//     clients, each on a session of its own) with the metrics observer
//     installed and without it, in alternating runs of the same build; the
//     call log is on in both, as in production;
//   - the time to render the whole exposition with 10,000 HTTP sessions
//     open (median and worst of 200 renders).
// The server runs in this process on its own threads, the load generator on
// one more, so on a 2-core machine they share the cores.
// Run: build/bench/metrics_bench [seconds-per-run] [rounds]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/call_log.hpp"
#include "app/metrics.hpp"
#include "base/log.hpp"
#include "http_load.hpp"
#include "mcp/http/server.hpp"
#include "ov/orvalis_provider.hpp"

namespace {

using namespace kestrova;
using namespace kestrova::bench::httpload;

// A server like the program's, serving HTTP on a free port until dropped.
class InProcess {
 public:
  InProcess(const model::Provider& provider, std::shared_ptr<app::Metrics> metrics) {
    std::vector<std::shared_ptr<mcp::CallObserver>> observers = {std::make_shared<app::CallLog>()};
    if (metrics) observers.push_back(metrics);
    server_ = std::make_unique<mcp::Server>(mcp::Implementation{"kestrova-mcp", "bench"},
                                            mcp::ServerOptions{"", app::logHandler(), 1000, observers});
    if (!server_->addProvider(provider)) std::exit(1);
    mcp::http::ServeOptions opts;
    opts.stop = stop_.get_token();
    if (metrics) {
      opts.counters = std::make_shared<mcp::http::ServeCounters>();
      metrics->watch(opts.counters);
    }
    std::promise<uint16_t> port;
    opts.onListening = [&port](uint16_t p) { port.set_value(p); };
    thread_ = std::thread([this, opts = std::move(opts)]() mutable {
      if (!mcp::http::serve(*server_, "127.0.0.1:0", std::move(opts))) std::exit(2);
    });
    port_ = port.get_future().get();
  }
  ~InProcess() {
    stop_.request_stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<mcp::Server> server_;
  std::stop_source stop_;
  std::thread thread_;
  uint16_t port_ = 0;
};

Load throughput(const model::Provider& provider, std::shared_ptr<app::Metrics> metrics, double seconds) {
  InProcess s(provider, std::move(metrics));
  std::vector<std::string> requests;
  for (int i = 0; i < 8; ++i) {
    Blocking c(s.port());
    requests.push_back(post(callBody(), openSession(c)));
  }
  return drive(s.port(), requests, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 4;
  // The call log is written, as in production, to a file nobody reads.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  base::processlog::setDestination(devnull);
  app::initStdioSessionID();
  // The catalog tool never asks the server at this address.
  ov::OrvalisProvider provider(ov::Orvalis("http://127.0.0.1:9", ""));

  std::vector<double> off, on;
  for (int r = 0; r < rounds; ++r) {
    // Alternating, and in turn first, so that drift in the machine's load
    // falls on both sides alike.
    for (int side = 0; side < 2; ++side) {
      bool collect = (side + r) % 2 == 1;
      Load l = throughput(provider, collect ? std::make_shared<app::Metrics>() : nullptr, seconds);
      report(collect ? "tools/call, metrics collected" : "tools/call, no metrics", 8, l);
      (collect ? on : off).push_back(l.perSecond);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  double mOff = median(off), mOn = median(on);
  std::printf("median of %d runs: %.0f req/s without, %.0f req/s with metrics: %+.2f%%\n", rounds, mOff, mOn,
              (mOn - mOff) / mOff * 100);

  {
    auto metrics = std::make_shared<app::Metrics>();
    InProcess s(provider, metrics);
    Blocking c(s.port());
    for (int i = 0; i < 10000; ++i) openSession(c);
    // Some traffic first, so that the render has series to write.
    std::vector<std::string> requests;
    for (int i = 0; i < 2; ++i) requests.push_back(post(callBody(), openSession(c)));
    drive(s.port(), requests, 0.5);
    std::vector<double> us;
    size_t bytes = 0;
    for (int i = 0; i < 200; ++i) {
      auto t0 = Clock::now();
      std::string text = metrics->render();
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      bytes = text.size();
      if (i == 0 && text.find("kestrova_mcp_sessions_open 10002\n") == std::string::npos) {
        std::fprintf(stderr, "the exposition does not show the 10,002 sessions\n");
        return 3;
      }
    }
    std::sort(us.begin(), us.end());
    std::printf("render with 10,002 sessions open: median %.1f us, worst %.1f us of 200 (%zu bytes)\n",
                us[us.size() / 2], us.back(), bytes);
  }
  base::processlog::setDestination(-1);
  ::close(devnull);
  return 0;
}
