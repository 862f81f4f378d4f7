// Process-level figures of the stdio transport: cold start to the initialize
// answer, memory after initialize, sequential ping round trips and a burst of
// pipelined pings, and sequential calls of the historical listing tool, the
// last beside a canned responder that answers every line with the same bytes
// and does nothing else (what the pipes, the wake-ups and this client cost).
// Run: build/bench/stdio_bench [path-to-kestrova-mcp]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"

using Clock = std::chrono::steady_clock;
using kestrova::bench::Child;

namespace {

const char* init =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";
const char* initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                          "\n";

// The canned responder: reads standard input a block at a time and writes
// `answer` (which ends in a line feed) once for every line that arrived.
[[noreturn]] void runCannedResponder(const std::string& answer) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) std::_Exit(0);
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') continue;
      std::string_view rest = answer;
      while (!rest.empty()) {
        ssize_t w = ::write(1, rest.data(), rest.size());
        if (w <= 0) std::_Exit(1);
        rest.remove_prefix(static_cast<size_t>(w));
      }
    }
  }
}

// Sequential round trips of `request` per second.
double roundTrips(Child& c, const char* request, int n, size_t minSize) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    c.write(request);
    if (c.readLine().size() < minSize) {
      std::fprintf(stderr, "answer too short\n");
      std::exit(1);
    }
  }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::vector<std::string> argvFor(const std::string& bin) {
  // An unreachable Orvalis URL: starting needs no back end.
  return {bin, "--orvalis", "http://127.0.0.1:9", "--logfile", "/dev/null"};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--canned") {
    std::string answer(argv[2]);
    runCannedResponder(answer + "\n");
  }
  std::string bin = argc > 1 ? argv[1] : KESTROVA_BIN;

  std::vector<double> starts;
  long rss = 0;
  for (int i = 0; i < 21; ++i) {
    auto t0 = Clock::now();
    Child c(argvFor(bin));
    c.write(init);
    std::string line(c.readLine());
    auto t1 = Clock::now();
    if (line.find("\"id\":0") == std::string::npos) {
      std::fprintf(stderr, "bad initialize answer: %s\n", line.c_str());
      return 1;
    }
    if (i > 0) starts.push_back(ms(t1 - t0));  // the first run warms the page cache
    rss = std::max(rss, c.peakRssKiB());
  }
  std::sort(starts.begin(), starts.end());
  std::printf("cold start to initialize answer: median %.2f ms (min %.2f, max %.2f, n=%zu)\n",
              starts[starts.size() / 2], starts.front(), starts.back(), starts.size());
  std::printf("peak resident memory after initialize: %.1f MB\n", rss / 1024.0);

  Child c(argvFor(bin));
  c.write(init);
  c.readLine();
  c.write(initialized);
  const int n = 50000;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    c.write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
            "\n");
    c.readLine();
  }
  double sequential = n / std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("sequential ping round trips: %.0f per second\n", sequential);

  // Discovery of the stateless revision, each round trip timed on its own.
  {
    std::vector<double> us;
    for (int i = 0; i < 20000; ++i) {
      auto d0 = Clock::now();
      c.write(
          R"({"jsonrpc":"2.0","id":2,"method":"server/discover","params":{"_meta":{)"
          R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})"
          "\n");
      if (c.readLine().find("supportedVersions") == std::string::npos) {
        std::fprintf(stderr, "bad discover answer\n");
        return 1;
      }
      if (i >= 2000) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - d0).count());
    }
    std::sort(us.begin(), us.end());
    std::printf("server/discover round trip: median %.1f us, p99 %.1f us (n=%zu)\n", us[us.size() / 2],
                us[us.size() * 99 / 100], us.size());
  }

  // The historical listing is the largest answer a client asks for often
  // (about 45 kB of Markdown inside the JSON text).
  const char* listing =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ov_list_available_historical_reports","arguments":{}}})"
      "\n";
  c.write(listing);
  std::string answer(c.readLine());
  Child canned({"/proc/self/exe", "--canned", answer});
  const int calls = 20000;
  // Alternating halves, so that a change in the machine's load meanwhile
  // touches both figures alike.
  double real = 0, responder = 0;
  for (int round = 0; round < 2; ++round) {
    real += roundTrips(c, listing, calls / 2, 30000) / 2;
    responder += roundTrips(canned, listing, calls / 2, 30000) / 2;
  }
  std::printf("sequential tools/call of the historical listing: %.0f per second\n", real);
  std::printf("  canned responder with the same answer bytes: %.0f per second (ratio %.2f)\n", responder,
              real / responder);

  std::string burst;
  for (int i = 0; i < 20000; ++i)
    burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"ping"})"
             "\n";
  t0 = Clock::now();
  // Written from a second thread so the answers can flow back meanwhile.
  std::thread writer([&] { c.write(burst); });
  for (int i = 0; i < 20000; ++i) c.readLine();
  writer.join();
  std::printf("20,000 pings written at once, all answered in %.1f ms\n", ms(Clock::now() - t0));
  return 0;
}
