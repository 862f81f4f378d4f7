#pragma once

// The pieces of the HTTP benchmarks: the program serving HTTP in a child
// process, a blocking client for setting up sessions, and the load generator
// (one thread driving every client connection with back-to-back requests).

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.hpp"

extern char** environ;

namespace kestrova::bench::httpload {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using kestrova::base::cat;

// Owns a running process: destroying it kills the process, so a copy would kill the same pid a
// second time. It is passed around by unique_ptr for that reason.
struct Child {
  pid_t pid = -1;
  uint16_t port = 0;
  ~Child() {
    // The guard matters because kill with pid -1 signals every process the user may signal. The
    // waitpid afterwards reaps the child, which would otherwise stay a zombie until the benchmark
    // exits.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Reads the VmRSS line of Linux's /proc status file; strtol skips the padding after the
  // six-character label and stops before the unit. Gives -1 when the file or the line is absent,
  // as for a process that has ended.
  long rssKiB() const {
    std::ifstream f(cat("/proc/", pid, "/status"));
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
  }
};

// The program itself, serving HTTP on a port that was free a moment ago, with
// its call log going to a file as in production; `env` adds "NAME=value"
// entries to the environment it inherits. KESTROVA_BENCH_SERVER names
// another build of the program to measure instead (an earlier commit's).
inline std::unique_ptr<Child> spawnServer(const std::vector<std::string>& env = {}) {
  uint16_t port = 0;
  {
    asio::io_context ioc;
    tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  static const std::string logFile = cat("/tmp/kestrova-http-bench-", ::getpid(), ".log");
  const char* other = std::getenv("KESTROVA_BENCH_SERVER");
  std::vector<std::string> argv = {other && *other ? other : KESTROVA_BIN,
                                   "--http",
                                   cat("127.0.0.1:", port),
                                   "--orvalis",
                                   "http://127.0.0.1:9",
                                   "--logfile",
                                   logFile};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto c = std::make_unique<Child>();
  c->port = port;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  std::vector<std::string> extra = env;
  for (auto& e : extra) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (::posix_spawn(&c->pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  std::atexit([] { ::unlink(logFile.c_str()); });
  for (int i = 0; i < 500; ++i) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "server did not start listening\n");
  std::exit(1);
}

// ---- a blocking client for setting up ----

class Blocking {
 public:
  explicit Blocking(uint16_t port) : s_(ioc_) {
    s_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    s_.set_option(tcp::no_delay(true));
  }
  // One whole response: chunked up to its last chunk, or by Content-Length.
  std::string roundTrip(const std::string& request) {
    asio::write(s_, asio::buffer(request));
    return readResponse();
  }
  void send(const std::string& request) { asio::write(s_, asio::buffer(request)); }
  int nativeHandle() { return s_.native_handle(); }
  // Returns the head with its blank line and leaves whatever body bytes arrived with it in in_,
  // where readResponse or the next call picks them up.
  std::string readHead() {
    for (;;) {
      if (auto e = in_.find("\r\n\r\n"); e != std::string::npos) {
        std::string head = in_.substr(0, e + 4);
        in_.erase(0, e + 4);
        return head;
      }
      fill();
    }
  }
  std::string readResponse() {
    std::string head = readHead();
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      while (in_.find("\r\n0\r\n\r\n") == std::string::npos && !in_.starts_with("0\r\n\r\n")) fill();
      // The last chunk is found either at the very start (an empty body, 5 bytes) or after a
      // previous chunk's line end (7 bytes). For "5\r\nhello\r\n0\r\n\r\n" the match is at 8, so
      // end is 15, the whole body. Bytes past it stay for the next response.
      size_t end = in_.starts_with("0\r\n\r\n") ? 5 : in_.find("\r\n0\r\n\r\n") + 7;
      std::string body = in_.substr(0, end);
      in_.erase(0, end);
      return head + body;
    }
    // Stays 0 without a Content-Length, so such an answer is taken to be its head alone.
    size_t len = 0;
    if (auto p = head.find("Content-Length: "); p != std::string::npos)
      len = std::strtoul(head.c_str() + p + 16, nullptr, 10);
    while (in_.size() < len) fill();
    std::string body = in_.substr(0, len);
    in_.erase(0, len);
    return head + body;
  }

 private:
  // This read_some overload throws on an error or when the peer closes, which is what ends the
  // waiting loops above if the answer never completes.
  void fill() {
    char buf[65536];
    size_t n = s_.read_some(asio::buffer(buf));
    in_.append(buf, n);
  }
  // Declared before s_, which is constructed from it and must be destroyed first.
  asio::io_context ioc_;
  tcp::socket s_;
  std::string in_;
};

inline std::string post(const std::string& body, const std::string& session = {}) {
  std::string r =
      cat("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
          "Content-Type: application/json\r\nContent-Length: ",
          body.size(), "\r\n");
  if (!session.empty()) r += cat("Mcp-Session-Id: ", session, "\r\nMcp-Protocol-Version: 2025-06-18\r\n");
  return r + "\r\n" + body;
}

inline const std::string initializeBody =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
inline const std::string initializedBody = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Runs the two-step handshake on c, which can be reused for many sessions. The id is the 26
// characters after the 16-character header label, and the second round trip reads its answer so
// that nothing is left over for the next request.
inline std::string openSession(Blocking& c) {
  std::string r = c.roundTrip(post(initializeBody));
  auto p = r.find("Mcp-Session-Id: ");
  if (p == std::string::npos) {
    std::fprintf(stderr, "no session: %s\n", r.substr(0, 200).c_str());
    std::exit(1);
  }
  std::string id = r.substr(p + 16, 26);
  c.roundTrip(post(initializedBody, id));
  return id;
}

// ---- the load generator ----

struct Load {
  double perSecond = 0;
  double p50us = 0, p99us = 0;
  size_t requests = 0;
};

// `clients` keep-alive connections, each sending its request again as soon
// as the previous answer is complete: it ends with the last chunk, or, when
// its head gives a Content-Length, with that many body bytes.
inline Load drive(uint16_t port, const std::vector<std::string>& requests, double seconds) {
  // One thread runs all handlers, so the counters and the latency list need no locking.
  asio::io_context ioc(1);
  struct Conn {
    tcp::socket s;
    // Refers to the caller's string, so the requests must outlive the run.
    const std::string& request;
    char buf[65536];
    std::string tail;
    std::string head;   // the answer's first bytes, up to the end of its head
    size_t got = 0;     // bytes of the answer so far
    size_t length = 0;  // the whole answer's size, once its head told; 0: chunked
    Clock::time_point t0;
    Conn(asio::io_context& ioc, const std::string& r) : s(ioc), request(r) {}
  };
  std::vector<std::unique_ptr<Conn>> conns;
  for (const auto& r : requests) {
    conns.push_back(std::make_unique<Conn>(ioc, r));
    conns.back()->s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    conns.back()->s.set_option(tcp::no_delay(true));
  }
  // Answers completed in the first 500 ms are sent and read but not recorded, leaving connection
  // start-up out of the figures.
  const auto warmEnd = Clock::now() + std::chrono::milliseconds(500);
  const auto end =
      warmEnd + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<double> lat;
  lat.reserve(1 << 20);
  size_t errors = 0;
  std::function<void(Conn&)> start, readMore;
  start = [&](Conn& c) {
    c.t0 = Clock::now();
    c.tail.clear();
    c.head.clear();
    c.got = 0;
    c.length = 0;
    asio::async_write(c.s, asio::buffer(c.request), [&, pc = &c](boost::system::error_code ec, size_t) {
      // A failed connection is counted and not restarted, so the remaining clients carry on with
      // one fewer.
      if (ec) return void(++errors);
      readMore(*pc);
    });
  };
  readMore = [&](Conn& c) {
    c.s.async_read_some(asio::buffer(c.buf), [&, pc = &c](boost::system::error_code ec, size_t n) {
      if (ec) return void(++errors);
      Conn& k = *pc;
      // Only the first 4096 bytes are searched for the head. Once it is complete, length becomes
      // head plus body: a head of 200 bytes has e = 196, so Content-Length 1000 gives 1200.
      if (k.got < 4096 && k.length == 0) {
        k.head.append(k.buf, std::min<size_t>(n, 4096 - k.got));
        if (auto e = k.head.find("\r\n\r\n"); e != std::string::npos) {
          if (auto cl = k.head.find("Content-Length: "); cl != std::string::npos && cl < e)
            k.length = e + 4 + std::strtoull(k.head.c_str() + cl + 16, nullptr, 10);
        }
      }
      k.got += n;
      // Keeps the last 7 bytes seen, the size of the closing chunk's marker, so a marker split
      // over two reads is still found. With 7 bytes held and 3 read, tail grows to 10 and its
      // first 3 are dropped.
      k.tail.append(k.buf + (n > 7 ? n - 7 : 0), std::min<size_t>(n, 7));
      if (k.tail.size() > 7) k.tail.erase(0, k.tail.size() - 7);
      const bool complete = k.length ? k.got >= k.length : k.tail.ends_with("\r\n0\r\n\r\n");
      if (!complete) return readMore(k);
      auto now = Clock::now();
      if (now >= warmEnd) lat.push_back(std::chrono::duration<double, std::micro>(now - k.t0).count());
      // Past the end no new request is sent, so ioc.run() returns once the answers in flight have
      // finished.
      if (now < end) start(k);
    });
  };
  for (auto& c : conns) start(*c);
  ioc.run();
  if (errors) std::fprintf(stderr, "%zu connection errors\n", errors);
  Load l;
  l.requests = lat.size();
  l.perSecond = lat.size() / seconds;
  std::sort(lat.begin(), lat.end());
  // With no samples the percentiles stay 0. With 200 samples the median is element 100 and p99
  // element 198 of the sorted list.
  if (!lat.empty()) {
    l.p50us = lat[lat.size() / 2];
    l.p99us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  return l;
}

inline void report(const char* what, int clients, const Load& l) {
  std::printf("%-34s %3d clients: %8.0f req/s   median %7.1f us   p99 %8.1f us   (n=%zu)\n", what, clients,
              l.perSecond, l.p50us, l.p99us, l.requests);
  // Shows each row as soon as its run ends, even when output goes to a file or pipe.
  std::fflush(stdout);
}

inline std::string callBody() {
  return R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ov_list_available_historical_reports","arguments":{}}})";
}
inline std::string pingBody() { return R"({"jsonrpc":"2.0","id":3,"method":"ping"})"; }

// The stateless revision: no session, the revision and method in headers.
inline const std::string modernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

inline std::string modernPost(const std::string& body, std::string_view method, std::string_view name = {}) {
  std::string r =
      cat("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
          "Content-Type: application/json\r\nMCP-Protocol-Version: 2026-07-28\r\nMcp-Method: ",
          method, "\r\nContent-Length: ", body.size(), "\r\n");
  if (!name.empty()) r += cat("Mcp-Name: ", name, "\r\n");
  return r + "\r\n" + body;
}

// modernMeta is a bare member without braces, so the text before it must leave params open, and
// the "}}" after it closes params and then the request.
inline std::string modernCall() {
  return modernPost(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ov_list_available_historical_reports","arguments":{},)" +
          modernMeta + "}}",
      "tools/call", "ov_list_available_historical_reports");
}

inline std::string modernDiscover() {
  return modernPost(R"({"jsonrpc":"2.0","id":4,"method":"server/discover","params":{)" + modernMeta + "}}",
                    "server/discover");
}

}  // namespace kestrova::bench::httpload
