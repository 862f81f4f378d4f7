// The real binary over real pipes: exit statuses, what goes to standard
// output, standard error and the log file, and an MCP session end to end
// against the fake Orvalis server.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/server_process.hpp"
#include "base/utf8.hpp"
#include "support/fake_orvalis.hpp"
#include "support/files.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Drives the real binary through the shell, with files as its standard streams, and checks its
// exit status, output, error text and log. runIn() writes the input, waits for the process to end
// and returns what it wrote; it deletes its three stream files but leaves the log, which a test
// reads from its own directory. A session ends when its input does, so the tests hand over the
// whole conversation in advance.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the binary in `dir` with `input` on standard input.
Outcome runIn(const fs::path& dir, const std::vector<std::string>& args, const std::string& input,
              const std::vector<std::string>& env = {}) {
  // Full paths for this process; the shell command uses the bare names, which work after its cd.
  fs::path in = dir / "stdin.txt", out = dir / "stdout.txt", err = dir / "stderr.txt";
  // The stream is a temporary, so the file is complete and closed before the command starts.
  std::ofstream(in) << input;
  // The working directory decides where mcp.log and a relative --logfile end up. env adds to the
  // environment of the test process and does not replace it.
  std::string cmd = "cd '" + dir.string() + "' && env ";
  for (const auto& e : env) cmd += "'" + e + "' ";
  cmd += "'" + std::string(KESTROVA_BIN) + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " <stdin.txt >stdout.txt 2>stderr.txt";
  int rc = std::system(cmd.c_str());
  Outcome o;
  // system() returns a wait status, not an exit code. The -1 stands for a shell that did not exit
  // normally.
  o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::stringstream a, b;
  a << std::ifstream(out).rdbuf();
  b << std::ifstream(err).rdbuf();
  o.out = a.str();
  o.err = b.str();
  fs::remove(in);
  fs::remove(out);
  fs::remove(err);
  return o;
}

using kestrova::testing::readFile;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time in separate
    // directories.
    dir = fs::temp_directory_path() / ("kestrova-proc-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
const std::string init =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n";
const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                "\n";

TEST_F(ProcessTest, ValidationFailureCreatesNoLogFile) {
  Outcome o = runIn(dir, {}, "");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "\n");
  EXPECT_TRUE(std::regex_match(
      o.err, std::regex(stamp + "at least one of --orvalis or --brasswick must be specified\n")))
      << o.err;
  EXPECT_FALSE(fs::exists(dir / "mcp.log"));
}

TEST_F(ProcessTest, BrasswickOnlyServesNothingButTheProtocol) {
  std::string input = init + initialized +
                      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                      "\n" +
                      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"ov_realtime"}})"
                      "\n" +
                      R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":{"uri":"ov://queues"}})"
                      "\n";
  Outcome o = runIn(dir, {"--brasswick", "http://dialer.example/"}, input);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_NE(o.out.find(R"("capabilities":{"logging":{}},)"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})"), std::string::npos);
  EXPECT_NE(
      o.out.find(
          R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unknown tool \"ov_realtime\""}})"),
      std::string::npos);
  EXPECT_NE(
      o.out.find(
          R"("id":4,"error":{"code":-32002,"message":"Resource not found","data":{"uri":"ov://queues"}})"),
      std::string::npos);
  std::string log = readFile(dir / "mcp.log");
  EXPECT_TRUE(std::regex_search(log, std::regex(stamp + "starting stdio MCP server\n")));
  EXPECT_TRUE(std::regex_search(log, std::regex(stamp + R"(\[ses=stdio-\d{6}-\d{4}\] server run start\n)")));
  EXPECT_TRUE(
      std::regex_search(log, std::regex(stamp + R"(\[ses=stdio-\d{6}-\d{4}\] server session ended\n)")));
  EXPECT_EQ(log.find("dialer.example"), std::string::npos);
}

TEST_F(ProcessTest, MalformedInputEndsWithStatusOne) {
  Outcome o = runIn(dir, {"--orvalis", "http://127.0.0.1:9", "--logfile", "x.log"}, init + "{oops\n");
  EXPECT_EQ(o.status, 1);
  // The initialize answer, then the empty line of the error.
  EXPECT_TRUE(o.out.ends_with("}\n\n")) << o.out;
  std::string log = readFile(dir / "x.log");
  EXPECT_NE(log.find("server session ended with error"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      o.err + log, std::regex(stamp + "invalid character 'o' looking for beginning of object key string\n")));
}

TEST_F(ProcessTest, UnopenableLogFileIsReported) {
  Outcome o = runIn(dir, {"--orvalis", "http://x/", "--logfile", "no/such/dir/x.log"}, "");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "\n");
  EXPECT_TRUE(std::regex_match(o.err, std::regex(stamp + "opening log file: open no/such/dir/x.log: .*\n")))
      << o.err;
}

TEST_F(ProcessTest, QueueToolEndToEndWithCallLog) {
  testing::FakeOrvalis fake;
  std::string input =
      init + initialized +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ov_list_available_queues","arguments":{"x": 1}}})"
      "\n";
  Outcome o = runIn(dir, {"--orvalis", fake.baseUrl()}, input, {"OVUSER=robot:secret"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find(R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"[{\"name\":)"),
            std::string::npos)
      << o.out;
  std::string log = readFile(dir / "mcp.log");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] Tool: ov_list_available_queues \{"x": 1\}\n)"))) << log;
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(\] Tool completed in \d+ms - response size \d+ bytes\n)")));
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST_F(ProcessTest, MissingCredentialsAreSaidOnceAtStart) {
  testing::FakeOrvalis fake;
  // Serves both as part of a regex and as plain text for find(), so it must stay free of regex
  // characters.
  const std::string line = "no Orvalis credentials: every request will be refused\n";
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ov_list_available_queues"}})"
      "\n";
  // An empty OVUSER counts as no credentials. The cases without the variable need it to be unset
  // in the environment that runs the tests, since the process inherits that.
  struct Case {
    std::vector<std::string> args, env;
    bool warned;
  } cases[] = {
      {{"--orvalis", fake.baseUrl()}, {}, true},
      {{"--orvalis", fake.baseUrl()}, {"OVUSER="}, true},
      {{"--orvalis", fake.baseUrl()}, {"OVUSER=robot:secret"}, false},
      {{"--orvalis", fake.baseUrl(), "--orvalis-creds", "robot:secret"}, {}, false},
      {{"--brasswick", "http://dialer.example/"}, {}, false},  // no Orvalis at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + (c.env.empty() ? "" : " " + c.env[0]));
    // Two calls, so that a warning given per request would be counted more than once.
    Outcome o = runIn(dir, c.args, init + initialized + call + call, c.env);
    EXPECT_EQ(o.status, 0) << o.err;
    std::string log = readFile(dir / "mcp.log");
    // The next case runs in the same directory and must count only its own lines.
    fs::remove(dir / "mcp.log");
    const std::regex warning(stamp + line);
    // A default-made regex iterator marks the end, so the distance is the number of matches.
    std::ptrdiff_t said =
        std::distance(std::sregex_iterator(log.begin(), log.end(), warning), std::sregex_iterator());
    EXPECT_EQ(said, c.warned ? 1 : 0) << log;
    if (c.warned) {
      // The log is written in order, so a smaller offset means that the warning came before the
      // start line.
      EXPECT_LT(log.find(line), log.find("starting stdio MCP server")) << log;
    }
  }
}

// Bytes from outside, in an error body of the back end, a body that does not
// decode and a client's arguments, leave one entry per line in the log
// file, each hostile byte written as an escape.
TEST_F(ProcessTest, HostileBytesLeaveOneEntryPerLine) {
  testing::FakeOrvalis fake;
  const std::string forged = "2027/01/04 01:02:03 [ses=stdio-FAKE] Tool completed in 1ms - FORGED LINE";
  testing::FakeResponse refused;
  refused.status = 500;
  refused.body = "oops\r\n" + forged + "\x1b[31m" + std::string(1, '\0') + "\xff\xfe";
  fake.script("/queue/jsonEditorApi.do", refused);
  testing::FakeResponse garbled;
  garbled.body = "\xc3(\r\n" + forged + "\x1b]0;pwned\x07";
  fake.script("/OvRealtime/jsonStatsApi.do", garbled);
  // JSON allows a raw CR and tab between tokens, and any UTF-8 in a string;
  // the server does not refuse a string that is not UTF-8.
  const std::string input =
      init + initialized +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ov_list_available_queues",)"
      R"("arguments":{"x":)"
      "\t"
      R"(1,)"
      "\r"
      R"("y":"\u001b","z":")"
      "\xe2\x80\xa8\xc2\x85\xff"
      R"("}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"ov_realtime",)"
      R"("arguments":{"queues":["1"],)"
      "\t"
      R"("blocks":["B"]}}})"
      "\n";
  Outcome o = runIn(dir, {"--orvalis", fake.baseUrl()}, input, {"OVUSER=robot:secret"});
  EXPECT_EQ(o.status, 0) << o.err;
  std::string log = readFile(dir / "mcp.log");

  // Every line is an entry of its own: a time stamp, then text with no
  // control byte and no broken UTF-8.
  const std::regex dated(stamp + ".*");
  std::vector<std::string> lines;
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "unterminated last line: " << log.substr(at);
    lines.push_back(log.substr(at, end - at));
  }
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, dated)) << line;
    EXPECT_NE(line.rfind(forged, 0), 0u) << line;
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    for (size_t i = 0; i < line.size();) {
      char32_t r = 0;
      size_t len = base::decodeUtf8(p + i, line.size() - i, r);
      ASSERT_NE(len, 0u) << "broken UTF-8 at " << i << ": " << line;
      ASSERT_FALSE(r < 0x20 || r == 0x7f) << "control byte at " << i << ": " << line;
      i += len;
    }
  }
  // Each hostile text is in the one entry it belongs to, escaped; the
  // client's own JSON escape (\u001b) stays as it sent it.
  auto entryEndingWith = [&](const std::string& tail) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(tail); });
  };
  EXPECT_EQ(entryEndingWith(R"(ms; body: oops\r\n)" + forged + R"(\x1b[31m\x00\xff\xfe)"), 1) << log;
  EXPECT_EQ(entryEndingWith(R"(\nbody: \xc3(\r\n)" + forged + R"(\x1b]0;pwned\x07)"), 1) << log;
  EXPECT_EQ(
      entryEndingWith(R"(Tool: ov_list_available_queues {"x":\t1,\r"y":"\u001b","z":"\u2028\u0085\xff"})"), 1)
      << log;
  EXPECT_EQ(entryEndingWith(R"(Tool: ov_realtime {"queues":["1"],\t"blocks":["B"]})"), 1) << log;
}

}  // namespace

// A sanitizer build keeps shadow memory and freed blocks of its own, so a
// process's resident size there says little of what it holds: memory marks
// are checked in plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool plainBuild = false;
#else
constexpr bool plainBuild = true;
#endif

// A client that sends a batch of 20,000 listing calls (900 MB of answers)
// and reads nothing of its standard output leaves the server holding no more
// than its bound of them.
TEST_F(ProcessTest, AnswersNotReadFromStandardOutputAreBounded) {
  using namespace std::chrono_literals;
  testing::ServerProcess srv({"--orvalis", "http://127.0.0.1:9", "--logfile", (dir / "mcp.log").string()},
                             {"OVUSER=robot:secret", "KESTROVA_MAX_PENDING_BYTES=1048576"}, false);
  srv.send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n" +
      initialized);
  for (auto start = std::chrono::steady_clock::now(); srv.unread() <= 0;) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, 10s) << "no answer to initialize";
    std::this_thread::sleep_for(5ms);
  }
  const size_t before = srv.residentKb();
  ASSERT_GT(before, 0u);
  std::string batch = "[";
  for (int i = 0; i < 20000; ++i)
    batch +=
        std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 2) +
        R"(,"method":"tools/call","params":{"name":"ov_list_available_historical_reports","arguments":{}}})";
  srv.send(batch + "]\n");
  // Until the server's memory has stopped growing for half a second; one
  // holding every answer grows far past the mark within that.
  using Clock = std::chrono::steady_clock;
  size_t peak = before;
  for (auto start = Clock::now(), still = start;
       Clock::now() - still < 500ms && Clock::now() - start < 10s;) {
    std::this_thread::sleep_for(20ms);
    if (size_t now = srv.residentKb(); now > peak) {
      peak = now;
      still = Clock::now();
    }
    if (!plainBuild && srv.unread() >= 4096) break;  // no mark to check there
  }
  if (plainBuild) {
    EXPECT_LT(peak - before, size_t{64} << 10) << "kB before: " << before << ", at the peak: " << peak;
  }
  // The array began to go out: the pipe is full of it.
  EXPECT_GE(srv.unread(), 4096);
  srv.stop();
}

}  // namespace kestrova
