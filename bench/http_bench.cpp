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
#include "http_load.hpp"

extern char** environ;

namespace {

using namespace kestrova::bench::httpload;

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

// Two loads in alternating short rounds, for a ratio between them: on a
// shared machine the rate drifts by more over a run than the difference
// sought, and rounds side by side see the same drift.
void alternate(const char* what, uint16_t portA, const std::vector<std::string>& a, uint16_t portB,
               const std::vector<std::string>& b, double seconds) {
  constexpr int rounds = 10;
  double sumA = 0, sumB = 0;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    Load la = drive(portA, a, seconds / rounds);
    Load lb = drive(portB, b, seconds / rounds);
    sumA += la.perSecond;
    sumB += lb.perSecond;
    ratios.push_back(la.perSecond / lb.perSecond);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf(
      "%s, %zu clients, %d alternating rounds: %.0f against %.0f req/s, ratio %.2f (rounds %.2f to %.2f)\n",
      what, a.size(), rounds, sumA / rounds, sumB / rounds, sumA / sumB, ratios.front(), ratios.back());
  std::fflush(stdout);
}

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
    report("stateless tools/call (listing)", clients,
           drive(server->port, std::vector<std::string>(clients, modernCall()), seconds));
    report("ping", clients, drive(server->port, pings, seconds));
    alternate("stateless against session tools/call", server->port,
              std::vector<std::string>(clients, modernCall()), server->port, calls, 2 * seconds);
  }

  // Discovery of the stateless revision over one keep-alive connection.
  {
    Blocking c(server->port);
    std::vector<double> us;
    const std::string discover = modernDiscover();
    for (int i = 0; i < 20000; ++i) {
      auto t0 = Clock::now();
      std::string r = c.roundTrip(discover);
      if (r.find("supportedVersions") == std::string::npos) {
        std::fprintf(stderr, "bad discover answer: %s\n", r.substr(0, 300).c_str());
        return 1;
      }
      if (i >= 2000) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    std::printf("server/discover round trip: median %.1f us, p99 %.1f us (n=%zu)\n", us[us.size() / 2],
                us[us.size() * 99 / 100], us.size());
  }

  // The program against a responder that sends its answer's bytes without
  // any work, turn by turn.
  {
    auto trivial = spawn([a = callAnswer](int fd) { runTrivialResponder(fd, a); });
    std::vector<std::string> calls;
    for (int i = 0; i < 8; ++i) {
      Blocking c(server->port);
      calls.push_back(post(callBody(), openSession(c)));
    }
    alternate("tools/call against the trivial responder", server->port, calls, trivial->port,
              std::vector<std::string>(8, post(callBody(), "AAAAAAAAAAAAAAAAAAAAAAAAAA")), 2 * seconds);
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
