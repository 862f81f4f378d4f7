// How reading grows with the size of one message: a single line of 4, 16
// and 64 MiB goes to the program itself, once on standard input and once as
// the body of an HTTP POST, and the server's CPU time (user + system, from
// /proc, in clock ticks) from the first byte sent to the answer is printed
// per size. Time proportional to the size shows as a constant figure per MiB.
// Two requests carry the bulk:
//   - ping:  in its params, so the figure is reading and decoding alone;
//   - call:  a tools/call of the historical listing in its arguments, so the
//            figure also holds what a call does with its arguments (the call
//            log writes them).
// and the bulk takes four shapes:
//   - string:  one long string;
//   - array:   one long array of numbers;
//   - braces:  one long string of '}' bytes, so that nearly every block that
//              arrives ends in a byte that could close the message;
//   - lines:   one long array written one element per line, so that nearly
//              every block that arrives holds line breaks;
//   - members: millions of small members right in the params (ping) or the
//              arguments (call), beside the one "pad" member.
// Run: build/bench/large_message_bench [path-to-kestrova-mcp]

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "http_load.hpp"
#include "process.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using kestrova::base::cat;
using kestrova::bench::Child;

constexpr size_t MiB = size_t{1} << 20;

const char* initBody =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
const char* initializedBody = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

enum class Shape { String, Array, Braces, Lines, Members };
const char* shapeName(Shape s) {
  switch (s) {
    case Shape::String: return "string";
    case Shape::Array: return "array";
    case Shape::Braces: return "braces";
    case Shape::Lines: return "lines";
    case Shape::Members: return "members";
  }
  return "?";
}

// A ping, or a tools/call of the historical listing (which ignores what its
// arguments hold), of exactly `size` bytes, without a line feed.
std::string message(bool call, Shape shape, size_t size) {
  std::string head =
      call
          ? R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"ov_list_available_historical_reports","arguments":{"pad":)"
          : R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"pad":)";
  std::string tail = call ? "}}}" : "}}";
  if (shape == Shape::Members) {
    // Members "k…":1 of 18 bytes with their comma, then the "pad" member.
    head.erase(head.size() - std::strlen("\"pad\":"));
    tail = cat("\"pad\":0", tail);
    size_t fill = size - head.size() - tail.size();
    const size_t step = 18;
    std::string out;
    out.reserve(size);
    out += head;
    // A first key wide enough that the rest fills the size exactly.
    out += "\"k";
    out.append(step - 6 + fill % step, '0');
    out += "\":1,";
    for (size_t n = 1, left = fill - fill % step - step; left > 0; left -= step, ++n) {
      char member[32];
      std::snprintf(member, sizeof member, "\"k%012zu\":1,", n);
      out += member;
    }
    out += tail;
    return out;
  }
  bool string = shape == Shape::String || shape == Shape::Braces;
  head += string ? "\"" : "[";
  tail = cat(string ? "\"" : "]", tail);
  size_t fill = size - head.size() - tail.size();
  std::string out;
  out.reserve(size);
  out += head;
  if (string) {
    out.append(fill, shape == Shape::Braces ? '}' : 'x');
  } else {
    // Sixteen-digit numbers: one-digit ones would make the parsed tree of a
    // 64 MiB message several gigabytes, a figure of memory, not of reading.
    const std::string element = "1234567890123456";
    const char* sep = shape == Shape::Lines ? ",\n" : ",";
    size_t step = element.size() + std::strlen(sep);
    // A leading element wide enough that the rest fills the size exactly.
    size_t first = element.size() + (fill - element.size()) % step;
    out.append(first, '1');
    for (size_t left = fill - first; left > 0; left -= step) {
      out += sep;
      out += element;
    }
  }
  out += tail;
  return out;
}

// The CPU time a process has used so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream f(cat("/proc/", pid, "/stat"));
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Figure {
  double cpu, wall;
};

void check(std::string_view answer) {
  if (answer.find("\"id\":7,\"result\"") == std::string_view::npos) {
    std::fprintf(stderr, "unexpected answer: %.300s\n", std::string(answer).c_str());
    std::exit(1);
  }
}

Figure overStdio(const std::string& bin, const std::string& msg) {
  Child c({bin, "--orvalis", "http://127.0.0.1:9", "--logfile", "/dev/null"});
  c.write(cat(initBody, "\n"));
  c.readLine();
  c.write(cat(initializedBody, "\n"));
  double cpu0 = cpuSeconds(c.pid());
  auto t0 = Clock::now();
  std::thread writer([&] {
    c.write(msg);
    c.write("\n");
  });
  std::string_view answer = c.readLine();
  auto t1 = Clock::now();
  double cpu1 = cpuSeconds(c.pid());
  writer.join();
  check(answer);
  return {cpu1 - cpu0, std::chrono::duration<double>(t1 - t0).count()};
}

// ---- HTTP ----

struct Server {
  pid_t pid = -1;
  uint16_t port = 0;
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::unique_ptr<Server> startServer(const std::string& bin) {
  auto s = std::make_unique<Server>();
  {
    asio::io_context ioc;
    tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s->port = probe.local_endpoint().port();
  }
  std::vector<std::string> argv = {
      bin, "--http", cat("127.0.0.1:", s->port), "--orvalis", "http://127.0.0.1:9", "--logfile", "/dev/null"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (::posix_spawn(&s->pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  for (int i = 0; i < 500; ++i) {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    boost::system::error_code ec;
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s->port), ec);
    if (!ec) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "server did not start listening\n");
  std::exit(1);
}

// Posts one message and reads its answer through the load benchmarks'
// blocking client; the head and the body go out as two writes, so that a
// body of many megabytes is not copied behind its head first.
class Client {
 public:
  explicit Client(uint16_t port) : conn_(port) {}

  void send(const std::string& body, const std::string& session) {
    std::string head =
        cat("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
            "Content-Type: application/json\r\nContent-Length: ",
            body.size(), "\r\n");
    if (!session.empty())
      head += cat("Mcp-Session-Id: ", session, "\r\nMcp-Protocol-Version: 2025-06-18\r\n");
    head += "\r\n";
    conn_.send(head);
    conn_.send(body);
  }
  // One whole response, head and body.
  std::string receive() { return conn_.readResponse(); }

 private:
  kestrova::bench::httpload::Blocking conn_;
};

Figure overHttp(const std::string& bin, const std::string& msg) {
  auto server = startServer(bin);
  Client c(server->port);
  c.send(initBody, {});
  std::string r = c.receive();
  auto p = r.find("Mcp-Session-Id: ");
  if (p == std::string::npos) {
    std::fprintf(stderr, "no session: %.200s\n", r.c_str());
    std::exit(1);
  }
  std::string session = r.substr(p + 16, r.find("\r\n", p) - p - 16);
  c.send(initializedBody, session);
  c.receive();
  double cpu0 = cpuSeconds(server->pid);
  auto t0 = Clock::now();
  c.send(msg, session);
  std::string answer = c.receive();
  auto t1 = Clock::now();
  double cpu1 = cpuSeconds(server->pid);
  check(answer);
  return {cpu1 - cpu0, std::chrono::duration<double>(t1 - t0).count()};
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : KESTROVA_BIN;
  const int runs = 3;
  std::printf("server CPU time for one message (median of %d runs; clock ticks of %.0f ms)\n", runs,
              1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)));
  for (bool stdio : {true, false}) {
    for (bool call : {false, true}) {
      for (Shape shape : {Shape::String, Shape::Array, Shape::Braces, Shape::Lines, Shape::Members}) {
        if (call && (shape == Shape::Braces || shape == Shape::Lines)) continue;  // read as the ping's are
        for (size_t mib : {4, 16, 64}) {
          std::string msg = message(call, shape, mib * MiB);
          std::vector<Figure> figures;
          for (int i = 0; i < runs; ++i) figures.push_back(stdio ? overStdio(bin, msg) : overHttp(bin, msg));
          std::sort(figures.begin(), figures.end(),
                    [](const Figure& a, const Figure& b) { return a.cpu < b.cpu; });
          const Figure& f = figures[runs / 2];
          std::printf("%-5s %-4s %-6s %2zu MiB: cpu %6.3f s (%5.1f ms/MiB), wall %6.3f s\n",
                      stdio ? "stdio" : "http", call ? "call" : "ping", shapeName(shape), mib, f.cpu,
                      f.cpu * 1000 / static_cast<double>(mib), f.wall);
          std::fflush(stdout);
        }
      }
    }
  }
  return 0;
}
