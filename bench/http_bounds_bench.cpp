// The Streamable HTTP transport holding what idle and hostile clients leave
// open, measured against the program itself (kestrova-mcp --http) on
// loopback:
//   - "tools/call" of ov_list_available_historical_reports with 8 new
//     keep-alive clients, on a fresh server and, in turns with it, on one
//     holding 2,000 sessions each with an open standalone GET stream and 200
//     connections sending a request head one byte a second: new clients
//     should see the same throughput on both;
//   - resident memory per idle session with its open stream;
//   - what the bounds cost a request: ping with the default bounds and with
//     none, in turns;
//   - resident memory while 10 clients each send a batch of 20,000 calls of
//     the historical listing and read none of the answers, and the rate new
//     clients get meanwhile, in turns with a quiet server;
//   - when the slow-header connections are closed (the default bound of 30 s
//     from their first byte) and whether every stream is still open then.
// Run: build-bench/bench/http_bounds_bench [seconds-per-run: 2 by default; at
// most 3, so that all 8 runs end within the slow heads' 30 s]

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "http_load.hpp"

namespace {

using namespace kestrova::bench::httpload;

constexpr int sessions = 2000;
constexpr int slowHeads = 200;
// The default bound on a request head; the rounds of measuring fit in it.
constexpr int headTimeoutSeconds = 30;
constexpr int rounds = 4;

// New clients, each with a session of its own, sending `body`.
std::vector<std::string> newClients(uint16_t port, const std::string& body) {
  std::vector<std::string> requests;
  for (int i = 0; i < 8; ++i) {
    Blocking s(port);
    requests.push_back(post(body, openSession(s)));
  }
  return requests;
}

// The best of `rounds` runs on each of two servers, taken in turns, as the
// machine is shared and its speed drifts.
std::pair<Load, Load> inTurns(const char* what, uint16_t a, const std::vector<std::string>& aRequests,
                              uint16_t b, const std::vector<std::string>& bRequests, double seconds) {
  Load bestA, bestB;
  for (int round = 0; round < rounds; ++round) {
    Load x = drive(a, aRequests, seconds);
    Load y = drive(b, bRequests, seconds);
    std::printf("%s, round %d: %8.0f req/s and %8.0f req/s\n", what, round + 1, x.perSecond, y.perSecond);
    std::fflush(stdout);
    if (x.perSecond > bestA.perSecond) bestA = x;
    if (y.perSecond > bestB.perSecond) bestB = y;
  }
  return {bestA, bestB};
}

// Connections that send a request head one byte a second, as a slow-header
// attack does, and note when the server closes each.
class SlowHeads {
 public:
  SlowHeads(uint16_t port, int n) {
    for (int i = 0; i < n; ++i) {
      auto s = std::make_unique<tcp::socket>(ioc_);
      s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      socks_.push_back(std::move(s));
    }
    closedAt_.assign(socks_.size(), Clock::time_point{});
    thread_ = std::thread([this] { run(); });
  }
  ~SlowHeads() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Seconds from the first byte to the close of the first and the last closed,
  // and how many were closed.
  struct Closes {
    int closed = 0;
    double firstSeconds = 0, lastSeconds = 0;
  };
  Closes waitClosed(std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end && closedCount_ < static_cast<int>(socks_.size()))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop_ = true;
    thread_.join();
    Closes c;
    bool any = false;
    for (auto t : closedAt_) {
      if (t == Clock::time_point{}) continue;
      double s = std::chrono::duration<double>(t - started_).count();
      c.firstSeconds = any ? std::min(c.firstSeconds, s) : s;
      c.lastSeconds = std::max(c.lastSeconds, s);
      any = true;
      ++c.closed;
    }
    return c;
  }

 private:
  void run() {
    const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(4096, 'a');
    started_ = Clock::now();
    for (size_t i = 0; !stop_; ++i) {
      for (size_t k = 0; k < socks_.size(); ++k)
        if (closedAt_[k] == Clock::time_point{})
          ::send(socks_[k]->native_handle(), head.data() + i % head.size(), 1, MSG_NOSIGNAL);
      // A second between bytes, looking for closes every 50 ms meanwhile.
      for (int t = 0; t < 20 && !stop_; ++t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        noteCloses();
      }
    }
  }

  void noteCloses() {
    for (size_t k = 0; k < socks_.size(); ++k) {
      if (closedAt_[k] != Clock::time_point{}) continue;
      int fd = socks_[k]->native_handle();
      pollfd p{fd, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) {
        closedAt_[k] = Clock::now();
        ++closedCount_;
      }
    }
  }

  asio::io_context ioc_;
  std::vector<std::unique_ptr<tcp::socket>> socks_;
  std::vector<Clock::time_point> closedAt_;
  std::atomic<int> closedCount_{0};
  Clock::time_point started_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  ::signal(SIGPIPE, SIG_IGN);
  // Both ends of every connection are on this machine; the server inherits
  // the raised limit.
  rlimit nofile;
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  if (nofile.rlim_cur < 2 * (sessions + slowHeads) + 200) {
    std::fprintf(stderr, "needs %d open files, the limit is %lu\n", 2 * (sessions + slowHeads) + 200,
                 static_cast<unsigned long>(nofile.rlim_cur));
    return 1;
  }

  // Servers alike but for their bounds or their load, measured in turns.
  auto quietServer = spawnServer();
  auto server = spawnServer();
  {
    // What the bounds themselves cost a request: ping, the cheapest one.
    auto unbounded = spawnServer({"KESTROVA_HTTP_HEADER_TIMEOUT=0", "KESTROVA_HTTP_IDLE_TIMEOUT=0",
                                  "KESTROVA_HTTP_MAX_CONNECTIONS=0", "KESTROVA_HTTP_MAX_SESSIONS=0"});
    auto [on, off] =
        inTurns("ping, bounds on / off", quietServer->port, newClients(quietServer->port, pingBody()),
                unbounded->port, newClients(unbounded->port, pingBody()), seconds);
    report("ping, default bounds (best)", 8, on);
    report("ping, no bounds (best)", 8, off);
    std::printf("ping with the bounds: %.1f%% of the figure without them\n",
                100.0 * on.perSecond / off.perSecond);
  }

  {
    // Clients that send a batch of listing calls (20,000: 2.4 MB of
    // requests, 900 MB of answers) and never read.
    constexpr int unreadClients = 10;
    constexpr int batchCalls = 20000;
    auto held = spawnServer();
    Blocking setup(held->port);
    std::string batch = "[";
    for (int i = 0; i < batchCalls; ++i)
      batch += cat(
          i ? "," : "", R"({"jsonrpc":"2.0","id":)", i,
          R"(,"method":"tools/call","params":{"name":"ov_list_available_historical_reports","arguments":{}}})");
    batch += "]";
    // A session of the revision that allows batches, and its requests.
    auto post25 = [](const std::string& body, const std::string& id) {
      std::string r = post(body, id);
      return r.replace(r.find("2025-06-18"), 10, "2025-03-26");
    };
    auto batchSession = [&] {
      std::string head = setup.roundTrip(post(
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"b","version":"1"}}})"));
      auto at = head.find("Mcp-Session-Id: ");
      std::string id = head.substr(at + 16, head.find("\r\n", at) - at - 16);
      setup.roundTrip(post25(initializedBody, id));
      return id;
    };
    setup.roundTrip(post25(callBody(), batchSession()));
    const long before = held->rssKiB();
    std::vector<std::unique_ptr<Blocking>> unread;
    for (int i = 0; i < unreadClients; ++i) {
      unread.push_back(std::make_unique<Blocking>(held->port));
      unread.back()->send(post25(batch, batchSession()));
    }
    // Until the server has stopped growing for a second.
    long peak = before;
    for (auto [start, still] = std::pair{Clock::now(), Clock::now()};
         Clock::now() - still < std::chrono::seconds(1) && Clock::now() - start < std::chrono::seconds(30);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (long now = held->rssKiB(); now > peak) {
        peak = now;
        still = Clock::now();
      }
    }
    std::printf("%d clients not reading a batch of %d listing calls each: resident %ld KiB -> %ld KiB\n",
                unreadClients, batchCalls, before, peak);
    auto [quiet, loaded] = inTurns("tools/call, no load / unread batches", quietServer->port,
                                   newClients(quietServer->port, callBody()), held->port,
                                   newClients(held->port, callBody()), seconds);
    report("tools/call, no load (best)", 8, quiet);
    report("tools/call, 10 unread batches (best)", 8, loaded);
    std::printf(
        "throughput beside unread batches: %.1f%% of the figure without them; resident then %ld KiB\n",
        100.0 * loaded.perSecond / quiet.perSecond, held->rssKiB());
  }

  // Idle sessions, each with its standalone stream on a connection of its own.
  Blocking setup(server->port);
  std::vector<std::unique_ptr<Blocking>> streams;
  auto openStreams = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::string id = openSession(setup);
      streams.push_back(std::make_unique<Blocking>(server->port));
      streams.back()->send(
          cat("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nMcp-Session-Id: ", id,
              "\r\n\r\n"));
      std::string head = streams.back()->readHead();
      if (head.rfind("HTTP/1.1 200", 0) != 0) {
        std::fprintf(stderr, "GET stream refused: %s\n", head.c_str());
        std::exit(1);
      }
    }
  };
  openStreams(100);  // warms the allocator
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = server->rssKiB();
  openStreams(sessions);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long after = server->rssKiB();
  std::printf("idle session with open GET stream: %.1f KiB resident each (%d sessions: %ld -> %ld KiB)\n",
              static_cast<double>(after - before) / sessions, sessions, before, after);

  SlowHeads slow(server->port, slowHeads);
  auto [quiet, loaded] =
      inTurns("tools/call, no load / load", quietServer->port, newClients(quietServer->port, callBody()),
              server->port, newClients(server->port, callBody()), seconds);
  report("tools/call, no load (best)", 8, quiet);
  report("tools/call, streams + slow heads (best)", 8, loaded);
  std::printf("throughput under load: %.1f%% of the figure without it\n",
              100.0 * loaded.perSecond / quiet.perSecond);

  auto closes = slow.waitClosed(std::chrono::seconds(headTimeoutSeconds + 15));
  std::printf(
      "slow-header connections closed: %d of %d, %.1f s to %.1f s after their first byte (bound %d s)\n",
      closes.closed, slowHeads, closes.firstSeconds, closes.lastSeconds, headTimeoutSeconds);
  int open = 0;
  for (auto& s : streams) {
    pollfd p{s->nativeHandle(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) ++open;
  }
  std::printf("GET streams still open: %d of %zu\n", open, streams.size());
  return 0;
}
