// Figures of the Streamable HTTP transport, measured against the program
// itself (kestrova-mcp --http, call log to a file) on loopback:
//   - requests per second and latency (median, 99th percentile) of
//     "tools/call" of ov_list_available_historical_reports (the block catalog,
//     ~44 kB of Markdown), and of
//     "ping", with 8 and 64 keep-alive clients;
//   - the load generator's ceiling against a trivial responder that sends the
//     same answer bytes without any work;
//   - resident memory per idle session holding an open standalone stream,
//     with 1,000 of them;
//   - session creation (initialize + notifications/initialized over one
//     keep-alive connection).
// The load generator is one thread driving every client connection, so on a
// 2-core machine it shares the cores with the server as a real client would.
// Run: build/bench/http_bench [seconds-per-run]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using kestrova::base::cat;

// ---- the servers, each in a child process ----

// Answers every request on a connection with the same bytes, doing nothing
// else: what the loopback, the kernel and the load generator allow.
[[noreturn]] void runTrivialResponder(int portPipe, std::string answer) {
  asio::io_context ioc(2);
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acc.local_endpoint().port();
  if (::write(portPipe, &port, sizeof port) != sizeof port) std::_Exit(4);
  struct Conn : std::enable_shared_from_this<Conn> {
    tcp::socket s;
    const std::string& answer;
    std::string in;
    char buf[16384];
    Conn(tcp::socket sock, const std::string& a) : s(std::move(sock)), answer(a) {}
    void read() {
      s.async_read_some(asio::buffer(buf),
                        [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                          if (ec) return;
                          self->in.append(self->buf, n);
                          self->serve();
                        });
    }
    void serve() {
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) return read();
      size_t len = 0;
      if (auto p = in.find("Content-Length: "); p != std::string::npos && p < end)
        len = std::strtoul(in.c_str() + p + 16, nullptr, 10);
      if (in.size() < end + 4 + len) return read();
      in.erase(0, end + 4 + len);
      asio::async_write(s, asio::buffer(answer),
                        [self = shared_from_this()](boost::system::error_code ec, size_t) {
                          if (!ec) self->serve();
                        });
    }
  };
  std::function<void()> accept = [&] {
    acc.async_accept([&](boost::system::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true));
        std::make_shared<Conn>(std::move(s), answer)->read();
      }
      accept();
    });
  };
  accept();
  std::thread t([&] { ioc.run(); });
  ioc.run();
  std::_Exit(0);
}

struct Child {
  pid_t pid = -1;
  uint16_t port = 0;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  long rssKiB() const {
    std::ifstream f(cat("/proc/", pid, "/status"));
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
  }
};

template <class F>
std::unique_ptr<Child> spawn(F body) {
  int p[2];
  if (::pipe(p) != 0) std::abort();
  auto c = std::make_unique<Child>();
  c->pid = ::fork();
  if (c->pid == 0) {
    ::close(p[0]);
    body(p[1]);
  }
  ::close(p[1]);
  if (::read(p[0], &c->port, sizeof c->port) != sizeof c->port) {
    std::fprintf(stderr, "server child did not start\n");
    std::exit(1);
  }
  ::close(p[0]);
  return c;
}

// The program itself, serving HTTP on a port that was free a moment ago, with
// its call log going to a file as in production.
std::unique_ptr<Child> spawnServer() {
  uint16_t port = 0;
  {
    asio::io_context ioc;
    tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  static const std::string logFile = cat("/tmp/kestrova-http-bench-", ::getpid(), ".log");
  std::vector<std::string> argv = {
      KESTROVA_BIN, "--http", cat("127.0.0.1:", port), "--orvalis", "http://127.0.0.1:9",
      "--logfile",  logFile};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto c = std::make_unique<Child>();
  c->port = port;
  if (::posix_spawn(&c->pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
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
      size_t end = in_.starts_with("0\r\n\r\n") ? 5 : in_.find("\r\n0\r\n\r\n") + 7;
      std::string body = in_.substr(0, end);
      in_.erase(0, end);
      return head + body;
    }
    size_t len = 0;
    if (auto p = head.find("Content-Length: "); p != std::string::npos)
      len = std::strtoul(head.c_str() + p + 16, nullptr, 10);
    while (in_.size() < len) fill();
    std::string body = in_.substr(0, len);
    in_.erase(0, len);
    return head + body;
  }

 private:
  void fill() {
    char buf[65536];
    size_t n = s_.read_some(asio::buffer(buf));
    in_.append(buf, n);
  }
  asio::io_context ioc_;
  tcp::socket s_;
  std::string in_;
};

std::string post(const std::string& body, const std::string& session = {}) {
  std::string r =
      cat("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
          "Content-Type: application/json\r\nContent-Length: ",
          body.size(), "\r\n");
  if (!session.empty()) r += cat("Mcp-Session-Id: ", session, "\r\nMcp-Protocol-Version: 2025-06-18\r\n");
  return r + "\r\n" + body;
}

const std::string initializeBody =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
const std::string initializedBody = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

std::string openSession(Blocking& c) {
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
// as the previous answer is complete (ends with the last chunk).
Load drive(uint16_t port, const std::vector<std::string>& requests, double seconds) {
  asio::io_context ioc(1);
  struct Conn {
    tcp::socket s;
    const std::string& request;
    char buf[65536];
    std::string tail;
    Clock::time_point t0;
    Conn(asio::io_context& ioc, const std::string& r) : s(ioc), request(r) {}
  };
  std::vector<std::unique_ptr<Conn>> conns;
  for (const auto& r : requests) {
    conns.push_back(std::make_unique<Conn>(ioc, r));
    conns.back()->s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    conns.back()->s.set_option(tcp::no_delay(true));
  }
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
    asio::async_write(c.s, asio::buffer(c.request), [&, pc = &c](boost::system::error_code ec, size_t) {
      if (ec) return void(++errors);
      readMore(*pc);
    });
  };
  readMore = [&](Conn& c) {
    c.s.async_read_some(asio::buffer(c.buf), [&, pc = &c](boost::system::error_code ec, size_t n) {
      if (ec) return void(++errors);
      Conn& k = *pc;
      k.tail.append(k.buf + (n > 7 ? n - 7 : 0), std::min<size_t>(n, 7));
      if (k.tail.size() > 7) k.tail.erase(0, k.tail.size() - 7);
      if (!k.tail.ends_with("\r\n0\r\n\r\n")) return readMore(k);
      auto now = Clock::now();
      if (now >= warmEnd) lat.push_back(std::chrono::duration<double, std::micro>(now - k.t0).count());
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
  if (!lat.empty()) {
    l.p50us = lat[lat.size() / 2];
    l.p99us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  return l;
}

void report(const char* what, int clients, const Load& l) {
  std::printf("%-34s %3d clients: %8.0f req/s   median %7.1f us   p99 %8.1f us   (n=%zu)\n", what, clients,
              l.perSecond, l.p50us, l.p99us, l.requests);
  std::fflush(stdout);
}

std::string callBody() {
  return R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ov_list_available_historical_reports","arguments":{}}})";
}
std::string pingBody() { return R"({"jsonrpc":"2.0","id":3,"method":"ping"})"; }

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  ::signal(SIGPIPE, SIG_IGN);
  rlimit nofile;
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }

  auto server = spawnServer();
  std::string callAnswer, pingAnswer;
  {
    Blocking c(server->port);
    std::string id = openSession(c);
    callAnswer = c.roundTrip(post(callBody(), id));
    pingAnswer = c.roundTrip(post(pingBody(), id));
    std::printf("tools/call answer: %zu bytes on the wire; ping answer: %zu bytes\n", callAnswer.size(),
                pingAnswer.size());
  }

  for (int clients : {8, 64}) {
    std::vector<std::string> calls, pings;
    std::vector<std::unique_ptr<Blocking>> setup;
    for (int i = 0; i < clients; ++i) {
      Blocking c(server->port);
      std::string id = openSession(c);
      calls.push_back(post(callBody(), id));
      pings.push_back(post(pingBody(), id));
    }
    report("tools/call (historical listing)", clients, drive(server->port, calls, seconds));
    report("ping", clients, drive(server->port, pings, seconds));
  }

  for (const auto& [what, answer, body] :
       {std::tuple{"trivial responder, same listing bytes", callAnswer, callBody()},
        std::tuple{"trivial responder, same ping bytes", pingAnswer, pingBody()}}) {
    auto trivial = spawn([a = answer](int fd) { runTrivialResponder(fd, a); });
    for (int clients : {8, 64}) {
      std::vector<std::string> reqs(clients, post(body, "AAAAAAAAAAAAAAAAAAAAAAAAAA"));
      report(what, clients, drive(trivial->port, reqs, seconds));
    }
  }

  // Session creation over one keep-alive connection.
  {
    Blocking c(server->port);
    std::vector<double> us;
    for (int i = 0; i < 3000; ++i) {
      auto t0 = Clock::now();
      openSession(c);
      if (i >= 500) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    std::printf("session creation (initialize + initialized): median %.1f us, p99 %.1f us (n=%zu)\n",
                us[us.size() / 2], us[us.size() * 99 / 100], us.size());
  }

  // Memory per idle session with an open standalone stream, in a fresh server.
  {
    auto fresh = spawnServer();
    Blocking c(fresh->port);
    std::vector<std::unique_ptr<Blocking>> streams;
    auto openStreams = [&](int n) {
      for (int i = 0; i < n; ++i) {
        std::string id = openSession(c);
        streams.push_back(std::make_unique<Blocking>(fresh->port));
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
    openStreams(100);  // warms the allocator and the task runner
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long before = fresh->rssKiB();
    openStreams(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long after = fresh->rssKiB();
    std::printf("idle session with open GET stream: %.1f KiB resident each (1000 sessions: %ld -> %ld KiB)\n",
                (after - before) / 1000.0, before, after);
    // Requests are still served at full speed with them open.
    std::vector<std::string> calls;
    for (int i = 0; i < 8; ++i) {
      Blocking s(fresh->port);
      calls.push_back(post(callBody(), openSession(s)));
    }
    report("tools/call with 1,100 idle streams", 8, drive(fresh->port, calls, seconds));
  }
  return 0;
}
