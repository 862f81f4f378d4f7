// What many concurrent report calls cost the process, and how fast they are
// answered, against an Orvalis server that never answers or answers slowly.
// Each scenario starts the real binary on stdio and prints its figures next
// to the figure it must reach; nothing here is timed by a test.
//
//   load_bench [hanging-calls] [slow-calls]     (defaults 10000 and 1000)

#include <dirent.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "process.hpp"
#include "support/fake_orvalis.hpp"

using namespace kestrova;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrova::testing::FakeOrvalis;
using kestrova::testing::FakeResponse;

namespace {

struct Usage {
  long threads = 0;
  long fds = 0;
  long rssKiB = 0;
};

Usage usage(pid_t pid) {
  Usage u;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (f >> key) {
    if (key == "Threads:") f >> u.threads;
    if (key == "VmRSS:") f >> u.rssKiB;
    f.ignore(1 << 10, '\n');
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++u.fds;
    ::closedir(d);
  }
  return u;
}

void print(const char* when, const Usage& u) {
  std::printf("  %-28s threads %4ld   descriptors %5ld   resident %7.1f MiB\n", when, u.threads, u.fds,
              u.rssKiB / 1024.0);
}

std::string reportCall(int id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"method\":\"tools/"
         "call\",\"params\":{\"name\":\"ov_run_historical_report\",\"arguments\":{\"queues\":["
         "\"300\"],\"from\":\"2024-01-01.00:00:00\",\"to\":\"2024-01-31.23:59:59\",\"blocks\":[\"OkDO."
         "AgentsOnQueue\"]}}}\n";
}

// The binary on stdio, initialized, with the given extra environment.
std::unique_ptr<bench::Child> start(const FakeOrvalis& fake, const char* maxConnections) {
  ::setenv("OVUSER", "robot:secret", 1);
  if (maxConnections)
    ::setenv("KESTROVA_ORVALIS_MAX_CONNECTIONS", maxConnections, 1);
  else
    ::unsetenv("KESTROVA_ORVALIS_MAX_CONNECTIONS");
  auto c = std::make_unique<bench::Child>(
      std::vector<std::string>{KESTROVA_BIN, "--orvalis", fake.baseUrl(), "--logfile", "/dev/null"});
  c->write(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"b","version":"1"}}})"
      "\n");
  c->readLine();
  c->write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  return c;
}

// Reads lines until `n` answers to calls came; false when the output ended.
bool readAnswers(bench::Child& c, int n) {
  for (int got = 0; got < n;) {
    std::string_view line = c.readLine();
    if (line.empty()) return false;
    if (line.find("\"result\"") != std::string_view::npos || line.find("\"error\"") != std::string_view::npos)
      ++got;
  }
  return true;
}

void hanging(int calls) {
  std::printf("%d concurrent report calls, server never answers (default cap of 64)\n", calls);
  FakeOrvalis fake;
  FakeResponse hang;
  hang.neverAnswer = true;
  fake.script("/OvStats/jsonStatsApi.do", hang);
  auto c = start(fake, nullptr);
  // One call that reaches the server first, so that "before" is the process
  // at work: the HTTP client's thread and its kept-alive connection are up.
  c->write(
      "{\"jsonrpc\":\"2.0\",\"id\":\"q\",\"method\":\"tools/call\",\"params\":{\"name\":\"ov_list_available_"
      "queues\",\"arguments\":{}}}\n");
  c->readLine();
  std::this_thread::sleep_for(500ms);
  Usage before = usage(c->pid());
  print("before (after one call)", before);

  std::string batch;
  for (int i = 1; i <= calls; ++i) batch += reportCall(i);
  c->write(batch);
  fake.waitForRequests(1, 30s);
  // Every call has been read once a ping sent after them is answered.
  c->write("{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\"}\n");
  c->readLine();
  std::this_thread::sleep_for(1s);
  Usage waiting = usage(c->pid());
  print("all waiting", waiting);
  std::printf("  at the server: %zu requests\n", fake.requestCount());
  std::printf(
      "  targets: threads <= 32, descriptors <= 200, resident <= 150 MiB -> %s\n",
      waiting.threads <= 32 && waiting.fds <= 200 && waiting.rssKiB <= 150 * 1024 ? "met" : "NOT met");

  std::string cancels;
  for (int i = 1; i <= calls; ++i)
    cancels += "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":" +
               std::to_string(i) + "}}\n";
  // Written from a thread of its own: the answers come while the
  // cancellations are still being sent, and both pipes must keep moving.
  auto t0 = Clock::now();
  std::thread writer([&] { c->write(cancels); });
  bool all = readAnswers(*c, calls);
  writer.join();
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("  all %s answered %.0f ms after the cancellations were sent (target: within 1000 ms)\n",
              all ? "calls" : "NOT", ms);
  std::this_thread::sleep_for(2s);
  Usage after = usage(c->pid());
  print("2 s after the answers", after);
  auto within = [](long now, long then) { return now <= then + then / 10; };
  std::printf("  back within 10%% of before: threads %s, descriptors %s, resident %s\n",
              within(after.threads, before.threads) ? "yes" : "NO",
              within(after.fds, before.fds) ? "yes" : "NO",
              within(after.rssKiB, before.rssKiB) ? "yes" : "NO");
}

void slow(int calls, const char* cap, double targetSeconds) {
  std::printf("%d concurrent report calls, server answers each after 1 s, cap %s\n", calls,
              cap ? cap : "64 (default)");
  FakeOrvalis::Options o;
  o.statsDelayMs = 1000;
  FakeOrvalis fake(o);
  auto c = start(fake, cap);
  c->write("{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\"}\n");
  c->readLine();
  std::string batch;
  for (int i = 1; i <= calls; ++i) batch += reportCall(i);
  auto t0 = Clock::now();
  std::thread writer([&] { c->write(batch); });
  fake.waitForRequests(1, 30s);
  std::this_thread::sleep_for(200ms);
  // A ping while the calls wait: answered ahead of them.
  auto p0 = Clock::now();
  c->write("{\"jsonrpc\":\"2.0\",\"id\":\"ping\",\"method\":\"ping\"}\n");
  double pingMs = -1;
  int answered = 0;
  while (answered < calls || pingMs < 0) {
    std::string_view line = c->readLine();
    if (line.empty()) break;
    if (line.find("\"id\":\"ping\"") != std::string_view::npos)
      pingMs = std::chrono::duration<double, std::milli>(Clock::now() - p0).count();
    else
      ++answered;
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  std::printf("  %d answered in %.2f s (target: within %.0f s); ping answered in %.2f ms (target: 10 ms)\n",
              answered, s, targetSeconds, pingMs);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int hangingCalls = argc > 1 ? std::atoi(argv[1]) : 10000;
  int slowCalls = argc > 2 ? std::atoi(argv[2]) : 1000;
  hanging(hangingCalls);
  slow(slowCalls, "1000", 2);
  slow(slowCalls, nullptr, 17);
}
