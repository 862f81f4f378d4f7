// The real binary under one stdio batch of 2,000 report calls against an
// Orvalis server that never answers: while they wait, the calls cost memory,
// not threads; cancelled, every one of them is answered.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/server_process.hpp"
#include "base/strings.hpp"
#include "support/fake_orvalis.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(BoundedWait, TwoThousandHangingReportsHoldFewThreadsAndAllAnswerWhenCancelled) {
  const int calls = 2000;
  testing::FakeOrvalis fake;
  testing::FakeResponse silent;
  silent.neverAnswer = true;
  fake.script("/OvStats/jsonStatsApi.do", silent);

  fs::path dir = fs::temp_directory_path() / ("kestrova-bounded-" + std::to_string(getpid()));
  fs::create_directories(dir);
  testing::ServerProcess server({"--orvalis", fake.baseUrl(), "--logfile", (dir / "mcp.log").string()},
                                {"OVUSER=robot:secret"});
  // Batches are still accepted in this protocol revision.
  server.send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n");
  ASSERT_TRUE(
      server.waitFor([](const std::string& t) { return t.find("\"id\":1,") != std::string::npos; }, 30s));
  const int before = server.threads();

  std::string batch = "[";
  for (int id = 2; id < calls + 2; ++id)
    batch +=
        base::cat(id > 2 ? "," : "", R"({"jsonrpc":"2.0","id":)", id,
                  R"(,"method":"tools/call","params":{"name":"ov_run_historical_report","arguments":)",
                  R"({"queues":["1"],"from":"2024-01-01.00:00:00","to":"2024-01-02.00:00:00","blocks":["B)",
                  id, R"("]}}})");
  server.send(batch + "]\n");

  // Once the server has the first exchanges in hand, the calls wait; the
  // thread count is watched for a while as the rest queue up behind them.
  ASSERT_TRUE(fake.waitForRequests(1, 30s));
  int most = 0;
  for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
    most = std::max(most, server.threads());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(most, 40) << "threads before the batch: " << before;
  EXPECT_TRUE(server.output().find("\"id\":2,") == std::string::npos)
      << "answered though the server is silent";

  std::string cancels;
  for (int id = 2; id < calls + 2; ++id)
    cancels += base::cat(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)", id,
                         R"(,"reason":"test"}})", "\n");
  auto cancelled = std::chrono::steady_clock::now();
  server.send(cancels);

  // Reads only what is new each time: the answers run to a megabyte.
  std::vector<bool> answered(calls + 2);
  int count = 0;
  size_t scanned = 0;
  auto allAnswered = [&](const std::string& t) {
    const std::string key = "\"id\":";
    for (size_t at; (at = t.find(key, scanned)) != std::string::npos;) {
      size_t end = at + key.size();
      int id = 0;
      while (end < t.size() && t[end] >= '0' && t[end] <= '9') id = id * 10 + (t[end++] - '0');
      if (end == t.size()) break;  // the number may go on in the next piece
      scanned = end;
      if (id >= 2 && id < calls + 2 && !answered[id]) {
        answered[id] = true;
        ++count;
      }
    }
    return count == calls;
  };
  EXPECT_TRUE(server.waitFor(allAnswered, 30s)) << count << " of " << calls << " calls answered";
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 20s);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrova
