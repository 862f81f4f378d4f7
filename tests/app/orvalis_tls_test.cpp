// TLS towards Orvalis: the settings that name the trust and the client
// certificate, and the real binary against the fake server speaking HTTPS
// with certificates made for the test.

#include "app/orvalis_tls.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "support/fake_orvalis.hpp"
#include "support/files.hpp"
#include "support/test_pki.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

using kestrova::testing::readFile;

// A regular expression, not literal text: it ends in the space after the time, so a message
// pattern can be appended directly.
const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
// Joined unescaped to `stamp` in a pattern below, which works because the text holds no regex
// metacharacter; a new wording with a dot or bracket would need escaping.
const std::string warning =
    "KESTROVA_ORVALIS_INSECURE=1: the Orvalis server's certificate and host name are not checked";
// One JSON message per line. The notification has no id and gets no answer, so the tool call's
// result is the one with id 2.
const std::string queueCall =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ov_list_available_queues","arguments":{}}})"
    "\n";

// The certificates are shared by the suite and only read by the tests, while each test gets a
// directory of its own for the binary's input, output and log.
class OrvalisTls : public ::testing::Test {
 protected:
  // One set of certificates for the suite: making them takes a while.
  static void SetUpTestSuite() {
    pkiDir = fs::temp_directory_path() / ("kestrova-tls-pki-" + std::to_string(::getpid()));
    pki = std::make_unique<testing::TestPki>(pkiDir);
  }
  static void TearDownTestSuite() {
    pki.reset();
    fs::remove_all(pkiDir);
  }
  void SetUp() override {
    // Process id and test name keep parallel runs and tests apart; the removal that follows clears
    // what an earlier process with the same id may have left.
    dir = fs::temp_directory_path() / ("kestrova-tls-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The status stays -1 unless the shell exits normally, so it can't be mistaken for an exit
  // status.
  struct Outcome {
    int status = -1;
    std::string out, err, log;
  };

  // The binary in `dir` with `args` and `env`; `input` on standard input.
  // timeout(1) ends a process that went on to serve when it should not have.
  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& input = queueCall) {
    // The temporary stream is closed at the end of this statement, so the input is complete on
    // disk before the shell opens it.
    std::ofstream(dir / "stdin.txt") << input;
    // The cd makes the relative mcp.log land in `dir`. Values are wrapped in single quotes, so
    // none may contain one. A run that outlasts the 60 s ends with timeout's status 124, which
    // matches neither the 0 nor the 1 the tests expect.
    std::string cmd = "cd '" + dir.string() + "' && timeout 60 env OVUSER=robot:secret ";
    for (const auto& e : env) cmd += "'" + e + "' ";
    cmd += "'" + std::string(KESTROVA_BIN) + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " <stdin.txt >stdout.txt 2>stderr.txt";
    int rc = std::system(cmd.c_str());
    Outcome o;
    o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    o.out = readFile(dir / "stdout.txt");
    o.err = readFile(dir / "stderr.txt");
    o.log = readFile(dir / "mcp.log");
    // Without this, the next run in the same test could find this run's warning in the log and
    // take it for its own.
    fs::remove(dir / "mcp.log");
    return o;
  }

  static inline fs::path pkiDir;
  static inline std::unique_ptr<testing::TestPki> pki;
  fs::path dir;
};

TEST_F(OrvalisTls, TrustAndClientCertificateMatrix) {
  testing::FakeOrvalis::Options plainTls;
  plainTls.tls = testing::TlsServerFiles{pki->serverCert, pki->serverKey, ""};
  testing::FakeOrvalis open(plainTls);
  // A copy with the same certificate and key, so the two servers differ only in whether a client
  // certificate is demanded.
  testing::FakeOrvalis::Options mutualTls = plainTls;
  mutualTls.tls->clientCaFile = pki->caCert;
  testing::FakeOrvalis mutual(mutualTls);
  // rfind from position 0 is a prefix test. It makes sure the fake really speaks TLS, without
  // which the matrix would prove nothing.
  ASSERT_EQ(open.baseUrl().rfind("https://127.0.0.1:", 0), 0u) << open.baseUrl();

  const std::string ca = "KESTROVA_ORVALIS_CA_FILE=" + pki->caCert;
  const std::string cert = "KESTROVA_ORVALIS_CLIENT_CERT=" + pki->clientCert;
  const std::string key = "KESTROVA_ORVALIS_CLIENT_KEY=" + pki->clientKey;
  // The backslashes are literal: the tool's JSON travels as a string inside the JSON answer, so
  // its quotes arrive escaped.
  const std::string answered = R"("result":{"content":[{"type":"text","text":"[{\"name\":)";
  struct Case {
    const char* name;
    testing::FakeOrvalis* server;
    std::vector<std::string> env;
    std::string failure;  // in the call's error result; empty: the call succeeds
  } cases[] = {
      {"system trust only", &open, {}, "SSL certificate problem"},
      {"the CA file", &open, {ca}, ""},
      {"another CA's file",
       &open,
       {"KESTROVA_ORVALIS_CA_FILE=" + pki->otherCaCert},
       "SSL certificate problem"},
      {"insecure", &open, {"KESTROVA_ORVALIS_INSECURE=1"}, ""},
      {"client certificate given", &mutual, {ca, cert, key}, ""},
      {"client certificate missing", &mutual, {ca}, "certificate required"},
      {"insecure without the client certificate",
       &mutual,
       {"KESTROVA_ORVALIS_INSECURE=1"},
       "certificate required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The servers outlive the cases and their counts add up, so only the difference counts: `open`
    // goes from 0 to 1 with the CA file, stays at 1 with the other CA, and reaches 2 with
    // insecure.
    size_t before = c.server->requestCount();
    Outcome o = run({"--orvalis", c.server->baseUrl()}, c.env);
    // Zero for the failing cases too: a failed handshake is an error result of the call, not the
    // end of the process.
    EXPECT_EQ(o.status, 0) << o.err;
    if (c.failure.empty()) {
      EXPECT_NE(o.out.find(answered), std::string::npos) << o.out;
      EXPECT_EQ(c.server->requestCount(), before + 1);
    } else {
      // The group captures the text up to its first unescaped quote, stepping over pairs such as
      // \", so the reason is sought in this call's message alone. The match points into `o.out`,
      // which must stay unchanged while `m` is used.
      std::smatch m;
      ASSERT_TRUE(std::regex_search(
          o.out, m, std::regex(R"("id":2,"result":\{"content":\[\{"type":"text","text":"((?:[^"\\]|\\.)*))")))
          << o.out;
      EXPECT_NE(m[1].str().find(c.failure), std::string::npos) << m[1];
      EXPECT_NE(o.out.find(R"("isError":true)"), std::string::npos) << o.out;
      EXPECT_EQ(c.server->requestCount(), before) << "a request passed the failed handshake";
    }
    bool insecure = c.env.size() == 1 && c.env[0] == "KESTROVA_ORVALIS_INSECURE=1";
    // Compared in both directions: the warning must be logged in the two insecure cases and be
    // absent from the others.
    EXPECT_EQ(std::regex_search(o.log, std::regex(stamp + warning + "\n")), insecure) << o.log;
    EXPECT_EQ((o.out + o.log).find("secret"), std::string::npos);
  }
}

TEST_F(OrvalisTls, UnusableSettingsStopTheStartBeforeListening) {
  const std::string missing = (dir / "no-such.pem").string();
  struct Case {
    std::vector<std::string> env;
    std::string line;  // standard error, after the time stamp
  } cases[] = {
      {{"KESTROVA_ORVALIS_CA_FILE=" + missing},
       "KESTROVA_ORVALIS_CA_FILE: cannot read \"" + missing + "\": No such file or directory"},
      {{"KESTROVA_ORVALIS_CLIENT_CERT=" + pki->clientCert, "KESTROVA_ORVALIS_CLIENT_KEY=" + dir.string()},
       "KESTROVA_ORVALIS_CLIENT_KEY: cannot read \"" + dir.string() + "\": Is a directory"},
      {{"KESTROVA_ORVALIS_CLIENT_CERT=" + pki->clientCert},
       "KESTROVA_ORVALIS_CLIENT_CERT is set but KESTROVA_ORVALIS_CLIENT_KEY is not: a client certificate "
       "needs both"},
      {{"KESTROVA_ORVALIS_CLIENT_KEY=" + pki->clientKey},
       "KESTROVA_ORVALIS_CLIENT_KEY is set but KESTROVA_ORVALIS_CLIENT_CERT is not: a client certificate "
       "needs both"},
      {{"KESTROVA_ORVALIS_INSECURE=yes"},
       "KESTROVA_ORVALIS_INSECURE: invalid value \"yes\": expected 1 (no check of the server's certificate) "
       "or 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // HTTP mode on a port: a process that listened would still be running
    // when timeout(1) ends it.
    Outcome o = run({"--orvalis", "https://127.0.0.1:9/", "--http", "127.0.0.1:0"}, c.env, "");
    // Status 1 is the program's own refusal; a process that had gone on to listen would show 124
    // from timeout.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.find("starting"), std::string::npos) << o.err;
    // Puts a backslash before each metacharacter, as $& stands for the matched one: "no-such.pem"
    // becomes "no-such\.pem", and the dot matches only a dot.
    std::string escaped = std::regex_replace(c.line, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    EXPECT_TRUE(std::regex_search(o.err + o.out, std::regex(stamp + escaped + "\n"))) << o.err << o.out;
    // A key's contents never reach the text.
    EXPECT_EQ((o.err + o.out).find("PRIVATE KEY"), std::string::npos);
  }
}

TEST(OrvalisTlsSettings, ValuesAndBlanks) {
  std::map<std::string, std::string> vars;
  // Captures `vars` by reference, so assigning a new map changes what later calls see. An unset
  // name gives null, as getenv does, which is distinct from a set but blank one.
  app::Environment env = [&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
  auto tls = app::orvalisTlsFromEnvironment(env);
  ASSERT_TRUE(tls);
  EXPECT_TRUE(tls->caFile.empty() && tls->clientCert.empty() && !tls->insecure);
  EXPECT_EQ(app::orvalisTlsWarning(*tls), "");

  // Lines of an unedited settings file: blank values keep the defaults.
  vars = {{"KESTROVA_ORVALIS_CA_FILE", ""},
          {"KESTROVA_ORVALIS_CLIENT_CERT", " "},
          {"KESTROVA_ORVALIS_CLIENT_KEY", ""},
          {"KESTROVA_ORVALIS_INSECURE", ""}};
  tls = app::orvalisTlsFromEnvironment(env);
  ASSERT_TRUE(tls) << tls.error().message;
  EXPECT_TRUE(tls->caFile.empty() && tls->clientCert.empty() && tls->clientKey.empty() && !tls->insecure);

  // The first element spells out std::pair because the loop's element type is deduced from it; the
  // bare braces after it have none. " 1 " shows that surrounding blanks are ignored.
  for (auto [value, insecure] : {std::pair{"0", false}, {" 1 ", true}, {"1", true}}) {
    // /dev/null exists and can be read, so the CA setting is accepted, and its path must come back
    // unchanged whether or not checking is off.
    vars = {{"KESTROVA_ORVALIS_INSECURE", value}, {"KESTROVA_ORVALIS_CA_FILE", "/dev/null"}};
    tls = app::orvalisTlsFromEnvironment(env);
    ASSERT_TRUE(tls) << value;
    EXPECT_EQ(tls->insecure, insecure) << value;
    EXPECT_EQ(tls->caFile, "/dev/null");
    EXPECT_EQ(app::orvalisTlsWarning(*tls).empty(), !insecure);
  }
}

}  // namespace
}  // namespace kestrova
