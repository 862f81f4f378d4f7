// Scale-out through HAProxy, in one run on one machine:
//   - modern (sessionless) "tools/call" of ov_list_available_historical_reports
//     with 8 keep-alive clients against one kestrova-mcp reached directly,
//   - the same through HAProxy (packaging/haproxy.cfg as shipped, its
//     addresses replaced) in front of two instances,
// each with requests per second and latency (median, 99th percentile), and
// the share of the proxied calls each instance served, counted in their call
// logs. On a 2-core machine the two instances, HAProxy and the load generator
// share the cores: the figures show what the proxy costs, not what a second
// machine would add.
// Run: build/bench/haproxy_bench [seconds-per-run]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "support/fake_orvalis.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using kestrova::base::cat;

const std::string kTool = "ov_list_available_historical_reports";

struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

uint16_t freePort() {
  asio::io_context ioc;
  tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

bool listening(uint16_t port) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

std::unique_ptr<Child> spawn(std::vector<std::string> argv, const std::string& out, uint16_t port) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  auto c = std::make_unique<Child>();
  if (::posix_spawn(&c->pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  for (int i = 0; i < 500; ++i) {
    if (listening(port)) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "%s is not listening on %u (see %s)\n", args[0], port, out.c_str());
  std::exit(1);
}

size_t callsIn(const std::string& log) {
  std::ifstream f(log);
  std::string line;
  size_t n = 0;
  const std::string needle = "Tool: " + kTool;
  while (std::getline(f, line))
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

std::string modernCall(const std::string& host) {
  std::string body = cat(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")", kTool,
      R"(","arguments":{},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)",
      R"("io.modelcontextprotocol/clientInfo":{"name":"bench","version":"1"},"io.modelcontextprotocol/clientCapabilities":{}}}})");
  return cat("POST /mcp HTTP/1.1\r\nHost: ", host,
             "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
             "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: ",
             kTool, "\r\nContent-Length: ", body.size(), "\r\n\r\n", body);
}

struct Load {
  double perSecond = 0, p50us = 0, p99us = 0;
  size_t requests = 0, failures = 0;
};

// `clients` keep-alive connections, each sending the request again as soon
// as the previous answer is complete (by Content-Length or the last chunk).
// An answer that is not 200 counts as a failure.
Load drive(uint16_t port, const std::string& request, int clients, double seconds) {
  asio::io_context ioc(1);
  struct Conn {
    tcp::socket s;
    char buf[65536];
    std::string in;
    Clock::time_point t0;
    explicit Conn(asio::io_context& ioc) : s(ioc) {}
  };
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < clients; ++i) {
    conns.push_back(std::make_unique<Conn>(ioc));
    conns.back()->s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    conns.back()->s.set_option(tcp::no_delay(true));
  }
  const auto warmEnd = Clock::now() + std::chrono::milliseconds(500);
  const auto end =
      warmEnd + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<double> lat;
  lat.reserve(1 << 20);
  size_t errors = 0, failures = 0;
  std::function<void(Conn&)> start, readMore;
  // Length of the whole answer at the front of `in`, or 0 while incomplete.
  // HAProxy writes header names in lower case.
  auto complete = [](const std::string& in) -> size_t {
    size_t head = in.find("\r\n\r\n");
    if (head == std::string::npos) return 0;
    std::string h = in.substr(0, head);
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (auto p = h.find("content-length: "); p != std::string::npos) {
      size_t len = std::strtoul(h.c_str() + p + 16, nullptr, 10);
      return in.size() >= head + 4 + len ? head + 4 + len : 0;
    }
    size_t last = in.find("\r\n0\r\n\r\n", head + 2);
    return last == std::string::npos ? 0 : last + 7;
  };
  start = [&](Conn& c) {
    c.t0 = Clock::now();
    asio::async_write(c.s, asio::buffer(request), [&, pc = &c](boost::system::error_code ec, size_t) {
      if (ec) return void(++errors);
      readMore(*pc);
    });
  };
  readMore = [&](Conn& c) {
    c.s.async_read_some(asio::buffer(c.buf), [&, pc = &c](boost::system::error_code ec, size_t n) {
      if (ec) return void(++errors);
      Conn& k = *pc;
      k.in.append(k.buf, n);
      size_t len = complete(k.in);
      if (len == 0) return readMore(k);
      bool ok = k.in.starts_with("HTTP/1.1 200");
      k.in.erase(0, len);
      auto now = Clock::now();
      if (now >= warmEnd) {
        lat.push_back(std::chrono::duration<double, std::micro>(now - k.t0).count());
        if (!ok) ++failures;
      }
      if (now < end) start(k);
    });
  };
  for (auto& c : conns) start(*c);
  ioc.run();
  if (errors) std::fprintf(stderr, "%zu connection errors\n", errors);
  Load l;
  l.requests = lat.size();
  l.failures = failures;
  l.perSecond = lat.size() / seconds;
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    l.p50us = lat[lat.size() / 2];
    l.p99us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  return l;
}

void report(const char* what, int clients, const Load& l) {
  std::printf("%-40s %d clients: %8.0f req/s   median %7.1f us   p99 %8.1f us   (n=%zu, not 200: %zu)\n",
              what, clients, l.perSecond, l.p50us, l.p99us, l.requests, l.failures);
  std::fflush(stdout);
}

// The shipped configuration with this run's ports in place of the example's.
std::string proxyConfig(uint16_t proxyPort, uint16_t a, uint16_t b, uint16_t adminA, uint16_t adminB) {
  std::ifstream f(KESTROVA_SOURCE_DIR "/packaging/haproxy.cfg");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string cfg = ss.str();
  auto replace = [&](const std::string& from, const std::string& to) {
    auto p = cfg.find(from);
    if (p == std::string::npos) {
      std::fprintf(stderr, "packaging/haproxy.cfg has no %s; adjust this benchmark\n", from.c_str());
      std::exit(1);
    }
    cfg.replace(p, from.size(), to);
  };
  replace("bind 127.0.0.1:8000", cat("bind 127.0.0.1:", proxyPort));
  replace(" 127.0.0.1:8081 ", cat(" 127.0.0.1:", a, " "));
  replace(" 127.0.0.1:8082 ", cat(" 127.0.0.1:", b, " "));
  replace(" check port 9091\n", cat(" check port ", adminA, "\n"));
  replace(" check port 9092\n", cat(" check port ", adminB, "\n"));
  return cfg;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  if (seconds <= 0) seconds = 5.0;
  const int clients = 8;
  const std::string dir = cat("/tmp/kestrova-haproxy-bench-", ::getpid());
  std::system(cat("mkdir -p ", dir).c_str());
  // The proxy's clients name it; the instances must accept that name.
  const std::string proxyHost = "mcp.example";
  ::setenv("KESTROVA_ALLOWED_HOSTS", proxyHost.c_str(), 1);
  // The proxy sends a request only to an instance whose readiness check
  // passes, and that asks Orvalis.
  kestrova::testing::FakeOrvalis fake;
  ::setenv("OVUSER", "robot:secret", 1);

  uint16_t ports[2] = {freePort(), freePort()}, admin[2] = {freePort(), freePort()};
  std::vector<std::unique_ptr<Child>> instances;
  std::string logs[2];
  for (int i = 0; i < 2; ++i) {
    logs[i] = cat(dir, "/mcp", i + 1, ".log");
    ::setenv("KESTROVA_ADMIN_ADDR", cat("127.0.0.1:", admin[i]).c_str(), 1);
    instances.push_back(spawn({KESTROVA_BIN, "--http", cat("127.0.0.1:", ports[i]), "--orvalis",
                               fake.baseUrl(), "--logfile", logs[i]},
                              cat(dir, "/mcp", i + 1, ".err"), ports[i]));
  }
  ::unsetenv("KESTROVA_ADMIN_ADDR");
  uint16_t proxyPort = freePort();
  {
    std::ofstream cfg(dir + "/haproxy.cfg");
    cfg << proxyConfig(proxyPort, ports[0], ports[1], admin[0], admin[1]);
  }
  auto proxy =
      spawn({"/usr/sbin/haproxy", "-db", "-f", dir + "/haproxy.cfg"}, dir + "/haproxy.log", proxyPort);
  // Both instances must pass their first health check before the run.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  std::printf("modern tools/call of %s (~44 kB answer), %.1f s per run\n", kTool.c_str(), seconds);
  report("one instance, direct", clients, drive(ports[0], modernCall("127.0.0.1"), clients, seconds));
  size_t before[2] = {callsIn(logs[0]), callsIn(logs[1])};
  Load viaProxy = drive(proxyPort, modernCall(proxyHost), clients, seconds);
  report("two instances through HAProxy", clients, viaProxy);
  size_t served[2] = {callsIn(logs[0]) - before[0], callsIn(logs[1]) - before[1]};
  size_t total = served[0] + served[1];
  std::printf(
      "share of the proxied calls (warm-up included): instance 1 %zu (%.1f%%), instance 2 %zu (%.1f%%)\n",
      served[0], total ? 100.0 * served[0] / total : 0.0, served[1], total ? 100.0 * served[1] / total : 0.0);
  proxy.reset();
  instances.clear();
  std::system(cat("rm -rf ", dir).c_str());
  return 0;
}
