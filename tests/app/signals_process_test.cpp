// The real binary under the signals an operator sends it and the log
// destinations that fail under it: SIGTERM with calls in flight over HTTP
// and over stdio, SIGHUP after the log file was renamed, standard error
// closed under an HTTP server, and a log file on a full device.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "support/child_process.hpp"
#include "support/fake_orvalis.hpp"
#include "support/files.hpp"
#include "support/free_port.hpp"
#include "support/http_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kestrova;
using namespace kestrova::support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using kestrova::testing::readFile;

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using Child = kestrova::testing::ChildProcess;

class SignalsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          base::cat("kestrova-signals-", ::getpid(), "-",
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
};

// The queue directory answers after 200 ms, well within the drain's bound; the
// statistics pages never answer.
std::unique_ptr<kestrova::testing::FakeOrvalis> halfHangingOrvalis() {
  auto fake = std::make_unique<kestrova::testing::FakeOrvalis>();
  kestrova::testing::FakeResponse slow;
  slow.body = R"([{"nome_coda":"All","composizione_coda":"300|301"}])";
  slow.delayMs = 200;
  fake->script("/queue/jsonEditorApi.do", slow);
  kestrova::testing::FakeResponse hang;
  hang.neverAnswer = true;
  fake->script("/OvStats/jsonStatsApi.do", hang);
  return fake;
}

std::string queuesArgs() { return "{}"; }
std::string reportArgs(int id) {
  return base::cat(
      R"({"queues":["300"],"from":"2024-01-01.00:00:00","to":"2024-01-02.00:00:00","blocks":["B)", id,
      R"("]})");
}

const std::string cancelledText = "context canceled";
// In the answer of the queue directory's call.
const std::string queuesText = R"(\"name\":\"All\")";

// Five calls on five connections of one session: three that the queue
// directory answers within the drain's bound and two that hang. On SIGTERM
// each gets its answer, the hanging ones their cancellation, and the process
// logs the counts and ends with status 0 soon after the bound.
TEST_F(SignalsProcess, SigtermDrainsHttpCallsInFlight) {
  auto fake = halfHangingOrvalis();
  const uint16_t port = freeLoopbackPort();
  Child srv({"--http", base::cat("127.0.0.1:", port), "--orvalis", fake->baseUrl(), "--logfile",
             (dir / "mcp.log").string()},
            {"OVUSER=robot:secret", "KESTROVA_SHUTDOWN_TIMEOUT=0.6"});
  ASSERT_TRUE(srv.awaitListening(port));
  Client first(port);
  const std::string session = openSession(first);

  std::vector<std::unique_ptr<Client>> calls;
  for (int i = 0; i < 5; ++i) {
    calls.push_back(std::make_unique<Client>(port));
    const timeval bound{5, 0};  // a server that never answers fails the read, not the run
    ::setsockopt(calls.back()->socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const int id = 10 + i;
    calls.back()->write("POST",
                        i < 3 ? callTool(id, "ov_list_available_queues", queuesArgs())
                              : callTool(id, "ov_run_historical_report", reportArgs(id)),
                        session, {{"Mcp-Protocol-Version", "2025-06-18"}});
  }
  ASSERT_TRUE(fake->waitForRequests(5, 5s)) << readFile(dir / "mcp.log");
  const auto signalled = Clock::now();
  srv.signal(SIGTERM);

  for (int i = 0; i < 5; ++i) {
    Response r;
    ASSERT_NO_THROW(r = calls[i]->read()) << "call " << i << "\n" << readFile(dir / "mcp.log");
    EXPECT_EQ(r.status, 200u);
    auto got = events(r.body);
    ASSERT_EQ(got.size(), 1u) << r.body;
    EXPECT_NE(got[0].find(base::cat("\"id\":", 10 + i, ",")), std::string::npos) << got[0];
    if (i < 3)
      EXPECT_NE(got[0].find(queuesText), std::string::npos) << got[0];
    else
      EXPECT_NE(got[0].find(cancelledText), std::string::npos) << got[0];
  }
  // A connection between requests is closed, and nothing new is accepted.
  EXPECT_TRUE(closedWithin(first.socket().native_handle(), 2s));
  EXPECT_EQ(srv.exitStatus(3s), std::optional<int>(0));
  EXPECT_LT(Clock::now() - signalled, 2s);
  EXPECT_FALSE(listening(port));
  const std::string log = readFile(dir / "mcp.log");
  EXPECT_NE(log.find(" shutting down on SIGTERM: 5 calls in flight, waiting up to 0.6s\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" shutdown: 3 calls finished, 2 cancelled\n"), std::string::npos) << log;
}

// Over stdio the same: SIGTERM stops the reading of standard input, a call
// that finishes within the bound and one that hangs are both answered, and
// the process ends with status 0 although its input is still open.
TEST_F(SignalsProcess, SigtermDrainsStdioCallsInFlight) {
  auto fake = halfHangingOrvalis();
  Child srv({"--orvalis", fake->baseUrl(), "--logfile", (dir / "mcp.log").string()},
            {"OVUSER=robot:secret", "KESTROVA_SHUTDOWN_TIMEOUT=0.6"});
  srv.send(initialize(1) + "\n" + initialized + "\n" + callTool(2, "ov_list_available_queues", queuesArgs()) +
           "\n" + callTool(3, "ov_run_historical_report", reportArgs(3)) + "\n");
  ASSERT_TRUE(fake->waitForRequests(2, 5s)) << readFile(dir / "mcp.log");
  srv.signal(SIGINT);
  EXPECT_EQ(srv.exitStatus(3s), std::optional<int>(0)) << readFile(dir / "mcp.log");
  const std::string out = srv.output();
  size_t two = out.find("{\"jsonrpc\":\"2.0\",\"id\":2,");
  size_t three = out.find("{\"jsonrpc\":\"2.0\",\"id\":3,");
  ASSERT_NE(two, std::string::npos) << out;
  ASSERT_NE(three, std::string::npos) << out;
  EXPECT_NE(out.substr(two, three > two ? three - two : std::string::npos).find(queuesText),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(cancelledText, three), std::string::npos) << out;
  const std::string log = readFile(dir / "mcp.log");
  EXPECT_NE(log.find(" shutting down on SIGINT: 2 calls in flight, waiting up to 0.6s\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" shutdown: 1 call finished, 1 cancelled\n"), std::string::npos) << log;
}

// A second signal does not wait for the calls: the process ends at once with
// 128 plus the signal's number.
TEST_F(SignalsProcess, SecondSigtermEndsAtOnce) {
  auto fake = halfHangingOrvalis();
  Child srv({"--orvalis", fake->baseUrl(), "--logfile", (dir / "mcp.log").string()},
            {"OVUSER=robot:secret", "KESTROVA_SHUTDOWN_TIMEOUT=30"});
  srv.send(initialize(1) + "\n" + initialized + "\n" +
           callTool(2, "ov_run_historical_report", reportArgs(2)) + "\n");
  ASSERT_TRUE(fake->waitForRequests(1, 5s));
  srv.signal(SIGTERM);
  // The drain has begun once it is logged.
  for (auto end = Clock::now() + 3s;
       Clock::now() < end && readFile(dir / "mcp.log").find("shutting down on SIGTERM") == std::string::npos;)
    std::this_thread::sleep_for(5ms);
  srv.signal(SIGTERM);
  EXPECT_EQ(srv.exitStatus(2s), std::optional<int>(128 + SIGTERM));
  EXPECT_NE(readFile(dir / "mcp.log").find(" second SIGTERM: exiting at once\n"), std::string::npos);
}

// Rotation: while calls go on, the log file is renamed and SIGHUP sent;
// every call's line is in one of the two files, once, and the lines after
// the reopening are in a new file at the path.
// The stdio server takes signals from its first wait for input on; one that
// comes before waits for it, also when no input ever comes.
TEST_F(SignalsProcess, SigtermBeforeAnyInputEndsTheStdioServer) {
  Child srv({"--orvalis", "http://127.0.0.1:9", "--logfile", (dir / "mcp.log").string()},
            {"OVUSER=robot:secret"});
  for (auto end = Clock::now() + 3s;
       Clock::now() < end &&
       readFile(dir / "mcp.log").find("starting stdio MCP server") == std::string::npos;)
    std::this_thread::sleep_for(5ms);
  srv.signal(SIGTERM);
  EXPECT_EQ(srv.exitStatus(3s), std::optional<int>(0));
  const std::string log = readFile(dir / "mcp.log");
  EXPECT_NE(log.find(" shutting down on SIGTERM: 0 calls in flight"), std::string::npos) << log;
}

TEST_F(SignalsProcess, SighupReopensTheRenamedLogFile) {
  const fs::path log = dir / "mcp.log", rotated = dir / "mcp.log.1";
  Child srv({"--orvalis", "http://127.0.0.1:9", "--logfile", log.string()}, {"OVUSER=robot:secret"});
  srv.send(initialize(1) + "\n" + initialized + "\n");
  ASSERT_TRUE(
      srv.waitOutput([](const std::string& t) { return t.find("\"id\":1,") != std::string::npos; }, 5s));
  const int calls = 300, firstHalf = calls / 2;
  const std::string callLine = "\"blocks\":[\"B";
  auto answered = [&srv](int id) {
    return srv.waitOutput(
        [id](const std::string& t) { return t.find(base::cat("\"id\":", id, ",")) != std::string::npos; },
        5s);
  };
  auto waitInFile = [](const fs::path& p, auto&& ready) {
    for (auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(2ms))
      if (ready(readFile(p))) return true;
    return false;
  };
  // The first half keeps coming, in bursts, while the file is renamed and
  // the signal lands; the second half is sent only once the new file is
  // open, so where each call belongs is known without a race.
  std::thread sender([&] {
    for (int id = 2; id < firstHalf + 2; ++id) {
      srv.send(callTool(id, "ov_run_historical_report", reportArgs(id)) + "\n");
      if (id % 50 == 0) answered(id);
    }
  });
  const bool logged40 = waitInFile(log, [&](const std::string& t) { return countOf(t, callLine) >= 40; });
  fs::rename(log, rotated);
  srv.signal(SIGHUP);
  const bool reopened = waitInFile(
      log, [](const std::string& t) { return t.find(" log file reopened\n") != std::string::npos; });
  sender.join();
  ASSERT_TRUE(logged40) << readFile(log);
  ASSERT_TRUE(reopened) << readFile(log);
  for (int id = firstHalf + 2; id < calls + 2; ++id)
    srv.send(callTool(id, "ov_run_historical_report", reportArgs(id)) + "\n");
  ASSERT_TRUE(answered(calls + 1));
  srv.closeInput();
  EXPECT_EQ(srv.exitStatus(3s), std::optional<int>(0));

  const std::string before = readFile(rotated), after = readFile(log);
  EXPECT_EQ(countOf(after, " log file reopened\n"), 1u) << after;
  EXPECT_NE(before.find("starting stdio MCP server"), std::string::npos);
  EXPECT_NE(after.find("server session ended"), std::string::npos) << after;
  // Each call is logged once, in one file or the other: none lost over the
  // rename and none written twice.
  int inBefore = 0;
  for (int id = 2; id < calls + 2; ++id) {
    const std::string line = base::cat(callLine, id, "\"]");
    EXPECT_EQ(countOf(before, line) + countOf(after, line), 1u) << "call " << id;
    inBefore += countOf(before, line) > 0;
    if (id >= firstHalf + 2) {
      EXPECT_EQ(countOf(after, line), 1u) << "call " << id << " sent after the reopen";
    }
  }
  // What was written before the rename stays in the renamed file.
  EXPECT_GE(inBefore, 40);
}

// The audit record rotates the same way, on the same SIGHUP as the log:
// every call has its line in exactly one of the two files.
TEST_F(SignalsProcess, SighupReopensTheRenamedAuditFile) {
  const fs::path audit = dir / "audit.log", rotated = dir / "audit.log.1", log = dir / "mcp.log";
  Child srv({"--orvalis", "http://127.0.0.1:9", "--logfile", log.string()},
            {"OVUSER=robot:secret", "KESTROVA_AUDIT_LOG=" + audit.string()});
  srv.send(initialize(1) + "\n" + initialized + "\n");
  ASSERT_TRUE(
      srv.waitOutput([](const std::string& t) { return t.find("\"id\":1,") != std::string::npos; }, 5s));
  const int calls = 120, firstHalf = calls / 2;
  auto answered = [&srv](int id) {
    return srv.waitOutput(
        [id](const std::string& t) { return t.find(base::cat("\"id\":", id, ",")) != std::string::npos; },
        5s);
  };
  auto waitInFile = [](const fs::path& p, auto&& ready) {
    for (auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(2ms))
      if (ready(readFile(p))) return true;
    return false;
  };
  std::thread sender([&] {
    for (int id = 2; id < firstHalf + 2; ++id) {
      srv.send(callTool(id, "ov_run_historical_report", reportArgs(id)) + "\n");
      if (id % 20 == 0) answered(id);
    }
  });
  const bool recorded20 = waitInFile(audit, [](const std::string& t) { return countOf(t, "\n") >= 20; });
  fs::rename(audit, rotated);
  srv.signal(SIGHUP);
  const bool reopened = waitInFile(
      log, [](const std::string& t) { return t.find(" audit log reopened\n") != std::string::npos; });
  sender.join();
  ASSERT_TRUE(recorded20) << readFile(audit);
  ASSERT_TRUE(reopened) << readFile(log);
  for (int id = firstHalf + 2; id < calls + 2; ++id)
    srv.send(callTool(id, "ov_run_historical_report", reportArgs(id)) + "\n");
  ASSERT_TRUE(answered(calls + 1));
  srv.closeInput();
  EXPECT_EQ(srv.exitStatus(3s), std::optional<int>(0));

  const std::string before = readFile(rotated), after = readFile(audit);
  EXPECT_EQ(countOf(before, "\n") + countOf(after, "\n"), static_cast<size_t>(calls));
  // The log file was reopened by the same signal.
  EXPECT_NE(readFile(log).find(" log file reopened\n"), std::string::npos);
  int inBefore = 0;
  for (int id = 2; id < calls + 2; ++id) {
    const std::string line = base::cat("\"id\":", id, ",");
    EXPECT_EQ(countOf(before, line) + countOf(after, line), 1u) << "call " << id;
    inBefore += countOf(before, line) > 0;
    if (id >= firstHalf + 2) {
      EXPECT_EQ(countOf(after, line), 1u) << "call " << id << " sent after the reopen";
    }
  }
  EXPECT_GE(inBefore, 20);
}

// Without a log file (HTTP mode logging to standard error) SIGHUP changes
// nothing and ends nothing.
TEST_F(SignalsProcess, SighupWithoutLogFileIsIgnored) {
  const uint16_t port = freeLoopbackPort();
  Child srv({"--http", base::cat("127.0.0.1:", port), "--orvalis", "http://127.0.0.1:9"},
            {"OVUSER=robot:secret"});
  ASSERT_TRUE(srv.awaitListening(port));
  srv.signal(SIGHUP);
  Client c(port);
  const std::string session = openSession(c);
  Response r = c.send("POST", request(2, "ping"), session, {{"Mcp-Protocol-Version", "2025-06-18"}});
  EXPECT_EQ(r.status, 200u);
  srv.signal(SIGTERM);
  EXPECT_EQ(srv.exitStatus(3s), std::optional<int>(0));
  const std::string err = srv.errorText();
  EXPECT_NE(err.find(" session initialized\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("reopen"), std::string::npos) << err;
}

// The HTTP server logs to standard error, whose reader goes away: it serves
// on, and the lines it could not write are counted in the metrics.
TEST_F(SignalsProcess, ClosedStandardErrorLeavesTheHttpServerServing) {
  const uint16_t port = freeLoopbackPort(), admin = freeLoopbackPort();
  Child srv({"--http", base::cat("127.0.0.1:", port), "--orvalis", "http://127.0.0.1:9"},
            {"OVUSER=robot:secret", base::cat("KESTROVA_ADMIN_ADDR=127.0.0.1:", admin)});
  ASSERT_TRUE(srv.awaitListening(port));
  ASSERT_TRUE(srv.awaitListening(admin));
  srv.closeError();
  Client c(port);
  const std::string session = openSession(c);
  for (int id = 2; id < 6; ++id) {
    Response r = c.send("POST", callTool(id, "ov_list_available_queues", queuesArgs()), session,
                        {{"Mcp-Protocol-Version", "2025-06-18"}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_NE(r.body.find(base::cat("\"id\":", id, ",")), std::string::npos) << r.body;
  }
  Client metrics(admin);
  Response m = metrics.send("GET", "", "", {{"Accept", drop}}, "/metrics");
  EXPECT_EQ(m.status, 200u);
  const std::string key = "\nkestrova_log_write_errors_total ";
  const size_t at = m.body.find(key);
  ASSERT_NE(at, std::string::npos) << m.body;
  // Each call logs lines of its own: at least those failed.
  EXPECT_GE(std::stoi(m.body.substr(at + key.size())), 4) << m.body.substr(at, 60);
  srv.signal(SIGTERM);
  EXPECT_EQ(srv.exitStatus(3s), std::optional<int>(0));
}

// A log file on a full device: the server serves as ever, and standard
// error is told once.
TEST_F(SignalsProcess, FailingLogFileIsToldOnceOnStandardError) {
  Child srv({"--orvalis", "http://127.0.0.1:9", "--logfile", "/dev/full"}, {"OVUSER=robot:secret"});
  srv.send(initialize(1) + "\n" + initialized + "\n" + callTool(2, "ov_list_available_queues", queuesArgs()) +
           "\n" + callTool(3, "ov_list_available_queues", queuesArgs()) + "\n");
  ASSERT_TRUE(
      srv.waitOutput([](const std::string& t) { return t.find("\"id\":3,") != std::string::npos; }, 5s));
  srv.closeInput();
  EXPECT_EQ(srv.exitStatus(3s), std::optional<int>(0));
  const std::string err = srv.errorText();
  EXPECT_EQ(countOf(err, "\n"), 1u) << err;
  EXPECT_EQ(err.rfind("log: writing to the log file failed: No space left on device; ", 0), 0u) << err;
}

// Over stdio a standard output no one reads any more ends the session
// with the write's error, as any failure of the transport does, instead of
// killing the process; its input is still open.
TEST_F(SignalsProcess, ClosedStandardOutputEndsTheStdioSession) {
  Child srv({"--orvalis", "http://127.0.0.1:9", "--logfile", (dir / "mcp.log").string()},
            {"OVUSER=robot:secret"}, {.readOutput = false});
  srv.send(initialize(1) + "\n");
  EXPECT_EQ(srv.exitStatus(3s), std::optional<int>(1)) << readFile(dir / "mcp.log");
  EXPECT_NE(readFile(dir / "mcp.log").find("server session ended with error"), std::string::npos);
  // The entry point's last line, once the log is back on standard error.
  const std::string err = srv.errorText();
  EXPECT_NE(err.find(" write error: Broken pipe\n"), std::string::npos) << err;
}

}  // namespace
