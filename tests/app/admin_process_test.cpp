// The admin listener of the real binary, in HTTP and in stdio mode: its
// endpoints and their token, the MCP address left as it was, a start that
// cannot open the address, and /readyz following an Orvalis server that goes
// away and comes back while it is probed ten times a second, with at most
// one check of Orvalis every 10 s, and /readyz following one that hangs.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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

// The binary with the given arguments and extra environment; standard input
// is a pipe the test holds, standard output and error go to files.
class Binary {
 public:
  Binary(const fs::path& dir, std::vector<std::string> args, const std::vector<std::string>& env)
      : dir_(dir) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    stdin_ = in[1];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (std::find(args.begin(), args.end(), "--logfile") == args.end())
      args.insert(args.end(), {"--logfile", (dir / "mcp.log").string()});
    args.insert(args.begin(), KESTROVA_BIN);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    std::vector<std::string> extra = env;
    for (auto& e : extra) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
  }
  ~Binary() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Binary(const Binary&) = delete;
  Binary& operator=(const Binary&) = delete;

  void writeStdin(const std::string& s) { EXPECT_EQ(::write(stdin_, s.data(), s.size()), ssize_t(s.size())); }

  // Ends standard input and waits for the exit status (-1: killed after
  // `limit`).
  int finish(std::chrono::milliseconds limit = 10s) {
    ::close(stdin_);
    stdin_ = -1;
    const auto end = Clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > end) return -1;
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool awaitListening(uint16_t port) {
    for (int i = 0; i < 1000; ++i) {
      if (listening(port)) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string stdoutText() const { return readFile(dir_ / "stdout.txt"); }
  std::string stderrText() const { return readFile(dir_ / "stderr.txt"); }
  std::string logText() const { return readFile(dir_ / "mcp.log"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

class AdminProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          base::cat("kestrova-admin-", ::getpid(), "-",
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
};

Response get(Client& c, const std::string& target, const std::string& token = "",
             const std::string& method = "GET") {
  Headers h = {{"Accept", drop}};
  if (!token.empty()) h.push_back({"Authorization", "Bearer " + token});
  return c.send(method, "", {}, h, target);
}

// Probes /readyz every 100 ms until the status is `want`; the time it came
// and the body, or nullopt after `limit`. Every other answer must be
// `other`.
std::optional<std::pair<Clock::time_point, std::string>> probeUntil(Client& admin, unsigned want,
                                                                    unsigned other,
                                                                    std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    Response r = get(admin, "/readyz");
    if (r.status == want) return std::make_pair(Clock::now(), r.body);
    EXPECT_EQ(r.status, other) << r.body;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

TEST_F(AdminProcess, EndpointsBesideTheHttpTransport) {
  kestrova::testing::FakeOrvalis fake;
  const uint16_t mcpPort = freeLoopbackPort(), adminPort = freeLoopbackPort();
  const std::string token = "adm-T0ken";
  Binary bin(dir,
             {"--http", base::cat("127.0.0.1:", mcpPort), "--orvalis", fake.baseUrl(), "--logfile",
              (dir / "mcp.log").string()},
             {"OVUSER=robot:secret", base::cat("KESTROVA_ADMIN_ADDR=127.0.0.1:", adminPort),
              "KESTROVA_ADMIN_TOKEN=" + token, "KESTROVA_HTTP_TOKEN=mcp-token"});
  ASSERT_TRUE(bin.awaitListening(mcpPort)) << bin.stderrText();
  ASSERT_TRUE(bin.awaitListening(adminPort)) << readFile(dir / "mcp.log");

  Client admin(adminPort);
  struct Case {
    const char* name;
    std::string method, target, token;
    unsigned status;
    std::string body;  // "*": not compared
  } cases[] = {
      {"no token", "GET", "/healthz", "", 401, "unauthorized\n"},
      {"the MCP token is not it", "GET", "/healthz", "mcp-token", 401, "unauthorized\n"},
      {"liveness", "GET", "/healthz", token, 200, "ok\n"},
      {"readiness", "GET", "/readyz", token, 200, "ok\n"},
      {"metrics", "GET", "/metrics", token, 200, "*"},
      {"unknown path", "GET", "/mcp", token, 404, "not found\n"},
      {"POST", "POST", "/healthz", token, 405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = get(admin, c.target, c.token, c.method);
    EXPECT_EQ(r.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
  }
  EXPECT_EQ(get(admin, "/metrics", token).header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The readiness check went to Orvalis, once.
  EXPECT_EQ(fake.requestCount(), 1u);
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].target, "/queue/jsonEditorApi.do");

  // The MCP address: MCP as before, its own token, and the admin paths are
  // MCP paths there, answered as any other.
  Client mcpClient(mcpPort);
  const Headers auth = {{"Authorization", "Bearer mcp-token"}};
  Response init = mcpClient.send("POST", initialize(), {}, auth);
  EXPECT_EQ(init.status, 200u);
  EXPECT_NE(init.body.find(R"("serverInfo":{"name":"kestrova-mcp")"), std::string::npos) << init.body;
  Response asMcp = mcpClient.send("GET", "", {}, auth, "/mcp");
  for (const char* path : {"/healthz", "/readyz", "/metrics"}) {
    SCOPED_TRACE(path);
    Response r = mcpClient.send("GET", "", {}, auth, path);
    EXPECT_EQ(r.status, asMcp.status);
    EXPECT_EQ(r.body, asMcp.body);
    EXPECT_EQ(mcpClient.send("GET", "", {}, {{"Authorization", "Bearer " + token}}, path).status, 401u);
  }

  std::string log = readFile(dir / "mcp.log");
  EXPECT_NE(log.find(base::cat("starting admin listener on 127.0.0.1:", adminPort)), std::string::npos)
      << log;
  for (const std::string& secret : {token, std::string("secret"), std::string("mcp-token")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(AdminProcess, StdioModeSaysWhyNotReady) {
  kestrova::testing::FakeOrvalis fake;
  const uint16_t adminPort = freeLoopbackPort();
  Binary bin(dir, {"--orvalis", fake.baseUrl()},
             {"OVUSER=robot:wrong-pass", base::cat("KESTROVA_ADMIN_ADDR=:", adminPort)});
  ASSERT_TRUE(bin.awaitListening(adminPort)) << bin.stderrText();
  Client admin(adminPort);
  EXPECT_EQ(get(admin, "/healthz").body, "ok\n");
  Response r = get(admin, "/readyz");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "not ready: OvEditorList: unexpected HTTP status 401\n");
  // HEAD: the same head, no body.
  admin.write("HEAD", "", {}, {}, "/readyz");
  Response head = admin.readHead();
  EXPECT_EQ(head.status, 503u);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(r.body.size()));

  // The MCP session on standard input goes on beside it.
  bin.writeStdin(initialize() + "\n");
  EXPECT_EQ(get(admin, "/healthz").status, 200u);
  EXPECT_EQ(bin.finish(), 0);
  EXPECT_NE(bin.stdoutText().find(R"("id":1,"result":{)"), std::string::npos) << bin.stdoutText();
  EXPECT_EQ((bin.stderrText() + readFile(dir / "mcp.log")).find("wrong-pass"), std::string::npos);
}

TEST_F(AdminProcess, AddressInUseEndsTheStart) {
  asio::io_context ioc;
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = taken.local_endpoint().port();
  for (bool http : {false, true}) {
    SCOPED_TRACE(http ? "HTTP mode" : "stdio mode");
    std::vector<std::string> args = {"--orvalis", "http://127.0.0.1:9"};
    if (http) args.insert(args.end(), {"--http", base::cat("127.0.0.1:", freeLoopbackPort())});
    Binary bin(dir, args, {base::cat("KESTROVA_ADMIN_ADDR=127.0.0.1:", port)});
    EXPECT_EQ(bin.finish(), 1);
    EXPECT_NE(
        bin.stderrText().find(base::cat("listen tcp 127.0.0.1:", port, ": bind: address already in use")),
        std::string::npos)
        << bin.stderrText();
  }
}

// About 21 s: two intervals of 10 s are what is being shown.
TEST_F(AdminProcess, ReadinessFollowsOrvalisAtMostOneCheckAnInterval) {
  // The binary starts first: a child inherits the listening socket of a
  // fake server already open, and Orvalis would never go away.
  kestrova::testing::FakeOrvalis::Options at;
  at.port = freeLoopbackPort();
  const std::string url = base::cat("http://127.0.0.1:", at.port);
  const uint16_t adminPort = freeLoopbackPort();
  Binary bin(dir, {"--orvalis", url},
             {"OVUSER=robot:secret", base::cat("KESTROVA_ADMIN_ADDR=127.0.0.1:", adminPort)});
  auto fake = std::make_unique<kestrova::testing::FakeOrvalis>(at);
  ASSERT_TRUE(bin.awaitListening(adminPort)) << bin.stderrText();
  Client admin(adminPort);

  // The first probe waits for the first check.
  const auto t0 = Clock::now();
  Response first = get(admin, "/readyz");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(fake->requestCount(), 1u);
  fake.reset();

  auto down = probeUntil(admin, 503, 200, 15s);
  ASSERT_TRUE(down) << "still ready 15 s after Orvalis stopped\n" << bin.logText();
  EXPECT_GE(down->first - t0, 9s);
  // One line, naming the request; the rest is the client library's wording.
  const std::string said = base::cat("not ready: OvEditorList: Get \"", url, "/queue/jsonEditorApi.do\": ");
  EXPECT_EQ(down->second.rfind(said, 0), 0u) << down->second;
  EXPECT_EQ(down->second.find('\n'), down->second.size() - 1) << down->second;

  fake = std::make_unique<kestrova::testing::FakeOrvalis>(at);
  auto up = probeUntil(admin, 200, 503, 15s);
  ASSERT_TRUE(up) << "not ready 15 s after Orvalis came back\n" << bin.logText();
  EXPECT_GE(up->first - down->first, 9s);
  EXPECT_EQ(up->second, "ok\n");
  // Some 300 probes, two checks in all since the first: one refused, one
  // here.
  EXPECT_EQ(fake->requestCount(), 1u);
}

// About 25 s. An Orvalis that takes the request and never answers is no
// more ready than one that is gone: the check's own bound turns /readyz to
// 503 within 15 s of the hang, and a check after it answers sees it back.
TEST_F(AdminProcess, ReadinessFollowsAHangingOrvalis) {
  kestrova::testing::FakeOrvalis fake;
  const uint16_t adminPort = freeLoopbackPort();
  Binary bin(dir, {"--orvalis", fake.baseUrl()},
             {"OVUSER=robot:secret", base::cat("KESTROVA_ADMIN_ADDR=127.0.0.1:", adminPort)});
  ASSERT_TRUE(bin.awaitListening(adminPort)) << bin.stderrText();
  Client admin(adminPort);
  ASSERT_EQ(get(admin, "/readyz").status, 200u);

  kestrova::testing::FakeResponse hang;
  hang.neverAnswer = true;
  fake.script("/queue/jsonEditorApi.do", hang);
  const auto hung = Clock::now();
  auto down = probeUntil(admin, 503, 200, 16s);
  ASSERT_TRUE(down) << "still ready 16 s into the hang\n" << bin.logText();
  EXPECT_LE(down->first - hung, 15s);
  EXPECT_EQ(down->second, base::cat("not ready: OvEditorList: Get \"", fake.baseUrl(),
                                    "/queue/jsonEditorApi.do\": timeout: exchange not complete after 4 s\n"));

  fake.clearScripts();
  const auto answering = Clock::now();
  auto up = probeUntil(admin, 200, 503, 16s);
  ASSERT_TRUE(up) << "not ready 16 s after Orvalis answered again\n" << bin.logText();
  EXPECT_LE(up->first - answering, 15s);
}

}  // namespace
