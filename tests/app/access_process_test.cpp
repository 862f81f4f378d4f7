// The queue policy file under the real binary over stdio, where the caller
// is the login name the process runs under: SIGHUP puts a changed file in
// force, a file that does not parse leaves the policy as it was, and one
// that does not parse at start stops the start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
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
#include "support/http_client.hpp"

// Drives the server as a child process against a fake Orvalis and judges it from outside, by its
// answer lines, its log, its standard error and its exit status. Each test gets a fresh directory
// from the fixture, writes a policy there that names the current login, and hands its path to the
// child through the environment. After a signal, a test has to wait for the matching log line
// before it sends the next call, since nothing else shows that the reload has been dealt with.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kestrova;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using kestrova::testing::readFile;

void writeFile(const fs::path& p, const std::string& text) {
  // Written aside and renamed over, as an editor or a deployment does: the
  // server never reads half a file.
  const fs::path tmp = p.string() + ".new";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the rename makes the file visible under its real name.
  std::ofstream(tmp) << text;
  fs::rename(tmp, p);
}

// Looks up the effective user; empty when that user has no password entry, which SetUp turns into
// a failure.
std::string loginName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw && pw->pw_name ? pw->pw_name : "";
}

// The binary with its standard error in a file; `answer` is the line of
// the answer to `id`, once it came.
class Server : public kestrova::testing::ChildProcess {
 public:
  Server(std::vector<std::string> args, std::vector<std::string> env, const fs::path& errFile)
      : ChildProcess(std::move(args), env, {.readOutput = true, .errorFile = errFile}) {}

  std::string answer(int id) {
    // The closing comma keeps one id from matching a longer one: the tag for 2 is not found in
    // "id":20.
    const std::string tag = base::cat("\"id\":", id, ",");
    waitOutput([&](const std::string& out) { return out.find(tag) != std::string::npos; }, 5s);
    const std::string out = output();
    const size_t at = out.find(tag);
    if (at == std::string::npos) return "";
    const size_t begin = out.rfind('\n', at) + 1;  // npos + 1 is 0
    return out.substr(begin, out.find('\n', at) - begin);
  }
};

class AccessFileProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          base::cat("kestrova-access-", ::getpid(), "-",
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id and test name may have left.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // A fatal failure here skips the test body, which could not write a rule for a nameless
    // caller.
    ASSERT_FALSE(user.empty());
  }
  void TearDown() override { fs::remove_all(dir); }

  // `queues` goes in as raw JSON, so the caller passes a whole array, such as ["300"].
  std::string ruleFor(const std::string& queues) {
    return base::cat(R"({"rules": [{"users": [)", base::quote(user), R"(], "queues": )", queues, "}]}\n");
  }
  // Waits until the log holds `what` `times` times.
  bool logged(const std::string& what, size_t times = 1) {
    // The child writes its log in its own time, so the whole file is read again every 2 ms, for 3
    // s at most.
    for (auto end = Clock::now() + 3s; Clock::now() < end; std::this_thread::sleep_for(2ms)) {
      const std::string log = readFile(dir / "mcp.log");
      size_t n = 0;
      for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
      if (n >= times) return true;
    }
    return false;
  }

  const std::string user = loginName();
  fs::path dir;
  kestrova::testing::FakeOrvalis fake;
};

TEST_F(AccessFileProcess, SighupPutsTheChangedFileInForceAndABadOneChangesNothing) {
  const fs::path policy = dir / "access.json";
  writeFile(policy, ruleFor(R"(["300"])"));
  Server srv({"--orvalis", fake.baseUrl(), "--logfile", (dir / "mcp.log").string()},
             {"OVUSER=robot:secret", "KESTROVA_ACCESS_FILE=" + policy.string()}, dir / "stderr");
  srv.send(support::initialize(1) + "\n" + support::initialized + "\n" +
           support::callTool(2, "ov_list_available_queues") + "\n");
  const std::string first = srv.answer(2);
  // The tool's JSON travels as a string inside the JSON-RPC answer, so the quotes searched for
  // carry backslashes.
  EXPECT_NE(first.find(R"(\"queues\":[\"300\"])"), std::string::npos) << first;
  EXPECT_EQ(first.find("302"), std::string::npos) << first;
  EXPECT_TRUE(logged("access policy loaded from " + policy.string() + ": 1 rule and no default\n"))
      << readFile(dir / "mcp.log");

  writeFile(policy, ruleFor(R"(["302", "303"])"));
  srv.signal(SIGHUP);
  // Fatal, because call 3 could otherwise be answered under the old policy and the checks below
  // would mean nothing.
  ASSERT_TRUE(logged("access policy reloaded from " + policy.string() + ": 1 rule and no default\n"))
      << readFile(dir / "mcp.log");
  srv.send(support::callTool(3, "ov_list_available_queues") + "\n");
  const std::string second = srv.answer(3);
  EXPECT_NE(second.find(R"(\"queues\":[\"302\",\"303\"])"), std::string::npos) << second;
  EXPECT_EQ(second.find("300"), std::string::npos) << second;

  writeFile(policy, "{\"rules\": [\n  {\"users\": [\"x\"]},\n  oops\n]}\n");
  srv.signal(SIGHUP);
  ASSERT_TRUE(logged("access policy not reloaded, the one in force stays: " + policy.string() +
                     ": line 3, column 3: invalid character 'o' looking for beginning of value\n"))
      << readFile(dir / "mcp.log");
  srv.send(support::callTool(4, "ov_list_available_queues") + "\n" +
           support::callTool(5, "ov_realtime", R"({"queues":["300"],"blocks":["B"]})") + "\n");
  // Apart from the id, the answer must equal the one to call 3 from "result" to the end of the
  // line.
  EXPECT_EQ(srv.answer(4),
            base::cat(R"({"jsonrpc":"2.0","id":4,)", second.substr(second.find("\"result\""))));
  // The first policy allowed queue 300 and the second does not, so this refusal shows that the
  // second is still in force.
  const std::string refused = srv.answer(5);
  EXPECT_NE(refused.find(R"("isError":true)"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Queue not in your scope: 300."), std::string::npos) << refused;
  srv.closeInput();
  EXPECT_EQ(srv.exitStatus(3s), std::optional<int>(0));
}

TEST_F(AccessFileProcess, AFileThatDoesNotParseStopsTheStart) {
  const fs::path policy = dir / "access.json";
  struct Case {
    std::string text;
    std::string error;
  };
  // The reported column is where the member's value starts, not its name: in the second line the
  // bracket after "user": is the 12th character.
  const Case cases[] = {
      {"{\"rules\": [\n  {\"user\": [\"alice\"]}]}",
       "line 2, column 12: unknown member \"user\" in rule 1 (a rule has users, groups, queues and "
       "queueGroups)"},
      {"", "line 1, column 1: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(policy, c.text);
    Server srv({"--orvalis", fake.baseUrl()},
               {"OVUSER=robot:secret", "KESTROVA_ACCESS_FILE=" + policy.string()}, dir / "stderr");
    // Input is not closed here, so the exit is the child's own doing; waiting for it also means
    // standard error is complete when read.
    EXPECT_EQ(srv.exitStatus(3s), std::optional<int>(1));
    const std::string err = readFile(dir / "stderr");
    EXPECT_NE(err.find("KESTROVA_ACCESS_FILE: " + policy.string() + ": " + c.error + "\n"), std::string::npos)
        << err;
  }
  // A path that names no file stops the start too, with the system's error text in place of a line
  // and column.
  Server srv({"--orvalis", fake.baseUrl()},
             {"OVUSER=robot:secret", "KESTROVA_ACCESS_FILE=" + (dir / "missing.json").string()},
             dir / "stderr");
  EXPECT_EQ(srv.exitStatus(3s), std::optional<int>(1));
  const std::string err = readFile(dir / "stderr");
  EXPECT_NE(
      err.find("KESTROVA_ACCESS_FILE: " + (dir / "missing.json").string() + ": No such file or directory\n"),
      std::string::npos)
      << err;
  // Counted over all three starts: each ended before any request went to Orvalis.
  EXPECT_EQ(fake.requestCount(), 0u);
}

}  // namespace
