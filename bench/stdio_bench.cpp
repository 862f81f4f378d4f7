// Process-level figures of the stdio transport: cold start to the initialize
// answer, memory after initialize, sequential ping round trips and a burst of
// pipelined pings, and sequential calls of the historical listing tool. Run: build/bench/stdio_bench
// [path-to-kestrova-mcp]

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

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::vector<std::string> argvFor(const std::string& bin) {
  // An unreachable Orvalis URL: starting needs no back end.
  return {bin, "--orvalis", "http://127.0.0.1:9", "--logfile", "/dev/null"};
}

}  // namespace

int main(int argc, char** argv) {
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

  // The historical listing is the largest answer a client asks for often
  // (about 40 kB of Markdown inside the JSON text).
  const int calls = 20000;
  t0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    c.write(
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ov_list_available_historical_reports","arguments":{}}})"
        "\n");
    if (c.readLine().size() < 30000) {
      std::fprintf(stderr, "listing answer too short\n");
      return 1;
    }
  }
  std::printf("sequential tools/call of the historical listing: %.0f per second\n",
              calls / std::chrono::duration<double>(Clock::now() - t0).count());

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
