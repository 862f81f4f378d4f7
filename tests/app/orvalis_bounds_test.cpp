// The real binary against Orvalis servers that never finish an answer, with
// small bounds set in the environment: the report call ends in an error
// envelope that says which bound ended it, in time, and the credentials
// show neither in the log nor in the result.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fake_orvalis.hpp"
#include "support/files.hpp"
#include "support/silent_peer.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using kestrova::testing::readFile;

const std::string session =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ov_run_historical_report","arguments":)"
    R"({"queues":["300"],"from":"2024-03-04.00:00:00","to":"2024-03-04.23:59:59","blocks":["X"]}}})"
    "\n";

class OrvalisBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kestrova-bounds-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs one report call against `url` with the bounds in `env`; returns
  // what the process wrote to standard output, and how long it ran.
  std::string report(const std::string& url, const std::vector<std::string>& env, Clock::duration& took) {
    std::ofstream(dir / "stdin.txt") << session;
    std::string cmd = "cd '" + dir.string() + "' && env OVUSER=robot:secret ";
    for (const auto& e : env) cmd += "'" + e + "' ";
    cmd += "'" + std::string(KESTROVA_BIN) + "' --orvalis '" + url + "' <stdin.txt >stdout.txt 2>stderr.txt";
    auto t0 = Clock::now();
    int rc = std::system(cmd.c_str());
    took = Clock::now() - t0;
    EXPECT_EQ(rc, 0) << readFile(dir / "stderr.txt");
    return readFile(dir / "stdout.txt");
  }

  fs::path dir;
};

TEST_F(OrvalisBounds, StuckServersEndInTheirEnvelope) {
  testing::FakeOrvalis fake;
  testing::SilentPeer tlsPeer;
  const std::string stats = "/OvStats/jsonStatsApi.do";
  testing::FakeResponse hang;
  hang.neverAnswer = true;
  testing::FakeResponse lying;
  lying.body = R"({"result":)";
  lying.announcedLength = 1000000;
  testing::FakeResponse oversized;
  oversized.streamBytes = 64 << 20;
  oversized.streamUnannounced = true;
  // A byte every 50 ms: never a stall, and 10 s in all.
  testing::FakeResponse drip;
  drip.body = std::string(200, ' ');
  drip.dripMs = 50;

  struct Case {
    const char* name;
    testing::FakeResponse answer;
    std::string url;
    std::vector<std::string> env;
    double bound;
    std::string description;  // after the request's URL
  } cases[] = {
      {"hang",
       hang,
       fake.baseUrl(),
       {"KESTROVA_ORVALIS_STALL_TIMEOUT=0.5"},
       0.5,
       R"(: stall: nothing received for 0.5 s)"},
      {"lying length",
       lying,
       fake.baseUrl(),
       {"KESTROVA_ORVALIS_STALL_TIMEOUT=0.5"},
       0.5,
       "reading response: stall: nothing received for 0.5 s"},
      {"whole exchange",
       hang,
       fake.baseUrl(),
       {"KESTROVA_ORVALIS_TIMEOUT=0.5"},
       0.5,
       ": timeout: exchange not complete after 0.5 s"},
      // The overall bound is on by default; set lower here.
      {"drip",
       drip,
       fake.baseUrl(),
       {"KESTROVA_ORVALIS_TIMEOUT=1"},
       1,
       "timeout: exchange not complete after 1 s"},
      {"slow TLS peer",
       {},
       "https://127.0.0.1:" + std::to_string(tlsPeer.port()),
       {"KESTROVA_ORVALIS_CONNECT_TIMEOUT=0.5"},
       0.5,
       ": timeout: no connection after 0.5 s"},
      {"oversized",
       oversized,
       fake.baseUrl(),
       {"KESTROVA_ORVALIS_MAX_BODY=100000"},
       0,
       "reading response: answer larger than the limit of 100000 bytes (KESTROVA_ORVALIS_MAX_BODY)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script(stats, c.answer);
    Clock::duration took;
    std::string out = report(c.url, c.env, took);
    // Start-up and the JSON round trip get a second of their own.
    EXPECT_LT(took, std::chrono::duration<double>(c.bound + 2));
    EXPECT_GE(took, std::chrono::duration<double>(c.bound));
    EXPECT_NE(
        out.find(
            R"("id":2,"result":{"content":[{"type":"text","text":"{\"Result\":{\"Status\":\"Error encountered\",\"Description\":\")"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find(c.description + R"(\")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("isError":true)"), std::string::npos) << out;
    std::string log = readFile(dir / "mcp.log");
    for (const char* secret : {"secret", "cm9ib3Q6c2VjcmV0"})
      EXPECT_EQ((out + log).find(secret), std::string::npos) << secret << " in:\n" << out << log;
    fs::remove(dir / "mcp.log");
  }
}

}  // namespace
}  // namespace kestrova
