// The real binary as an OAuth resource server: settings that cannot work
// together stop the start; an authorization server that cannot be reached
// does not, and until its keys are in /readyz says not ready and tokens get
// 503, while the metadata document and the challenge are served.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/http_server_process.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Client;
using support::Response;

using kestrova::testing::readFile;

// Runs the server binary as a separate process and judges it from outside: by exit status, output
// streams, log text and HTTP answers. The fixture gives a test an empty scratch directory for its
// files. Starts that must fail, and stdio mode, go through run(), which blocks until the process
// ends; the test of a running server uses HttpServerProcess and two clients, one for the admin
// side and one for the MCP endpoint. The stamp pattern matches the date and time before a log
// message, trailing blank included, so the expected text follows it directly.
const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
// Whole NAME=value words, ready for env(1) in run(). Both tests count on no authorization server
// answering at port 9 of the loopback address.
const std::string issuer = "KESTROVA_OAUTH_ISSUER=http://127.0.0.1:9/realms/team";
const std::string publicUrl = "KESTROVA_PUBLIC_URL=http://127.0.0.1:8080/mcp";

class OAuthProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run side by side out of each other's
    // files. An id can come round again, hence the removal before the directory is made.
    dir = fs::temp_directory_path() / ("kestrova-oauth-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  struct Outcome {
    int status = -1;
    std::string out, err, log;
  };
  // timeout(1) ends a process that went on to serve when it should not have.
  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& input) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell opens it.
    std::ofstream(dir / "stdin.txt") << input;
    std::string cmd = "cd '" + dir.string() + "' && timeout 20 env ";
    // Single quotes carry blanks, double quotes and JSON through the shell unchanged. An entry or
    // argument must not itself hold a single quote, which would end the quoting.
    for (const auto& e : env) cmd += "'" + e + "' ";
    cmd += "'" + std::string(KESTROVA_BIN) + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " <stdin.txt >stdout.txt 2>stderr.txt";
    int rc = std::system(cmd.c_str());
    Outcome o;
    // system() returns a wait status, from which the exit code has to be unpacked. timeout(1)
    // exits with 124 when the time runs out, so a server that stayed up fails the checks for 0 or
    // 1.
    o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    o.out = readFile(dir / "stdout.txt");
    o.err = readFile(dir / "stderr.txt");
    o.log = readFile(dir / "mcp.log");
    return o;
  }

  fs::path dir;
};

TEST_F(OAuthProcess, SettingsThatCannotWorkStopTheStart) {
  struct Case {
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {{issuer, publicUrl, "KESTROVA_HTTP_TOKEN=s3cret"},
       "KESTROVA_OAUTH_ISSUER and KESTROVA_HTTP_TOKEN are both set: access tokens and the shared token "
       "exclude "
       "each other"},
      {{issuer},
       "KESTROVA_OAUTH_ISSUER is set but KESTROVA_PUBLIC_URL is not: the resource server needs the MCP "
       "endpoint's "
       "public URL"},
      {{issuer, "KESTROVA_PUBLIC_URL=/mcp"},
       "KESTROVA_PUBLIC_URL: invalid value \"/mcp\": expected an absolute http or https URL without a query "
       "or "
       "fragment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Port 0 lets the system pick a free port, so a server that wrongly went on to start could not
    // fail on a port in use and pass for a refusal.
    Outcome o = run({"--orvalis", "http://127.0.0.1:9/", "--http", "127.0.0.1:0"}, c.env, "");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.find("starting"), std::string::npos) << o.err;
    // The expected line is plain text but is searched for as a regular expression behind the
    // stamp, so special characters get a backslash: $& is the matched character, and a.b becomes
    // a\.b.
    std::string escaped = std::regex_replace(c.line, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    EXPECT_TRUE(std::regex_search(o.err, std::regex(stamp + escaped + "\n"))) << o.err;
    // This matters in the first case, which sets the shared token: the message names the variable
    // and must not show its value.
    EXPECT_EQ(o.err.find("s3cret"), std::string::npos);
  }

  // Over stdio the issuer is said to be of no use there, and the server runs.
  Outcome o = run({"--orvalis", "http://127.0.0.1:9/"}, {issuer, publicUrl},
                  R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                  "\n");
  // Standard input ends after the one ping, so the server is expected to answer it and then exit
  // by itself.
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find(R"({"jsonrpc":"2.0","id":1,"result":{}})"), std::string::npos) << o.out;
  EXPECT_TRUE(std::regex_search(
      o.log,
      std::regex(stamp + "KESTROVA_OAUTH_ISSUER applies to HTTP mode only: stdio requests are the local "
                         "user's\n")))
      << o.log;
}

TEST_F(OAuthProcess, AnUnreachableIssuerLeavesTheServerNotReady) {
  const fs::path log = dir / "server.log";
  testing::HttpServerProcess srv(
      log,
      {{issuer, publicUrl, "KESTROVA_OAUTH_SCOPES=mcp:call", "KESTROVA_ORVALIS_CONNECT_TIMEOUT=1"}, true});
  Client admin(srv.admin());
  Response r = admin.send("GET", "", {}, {}, "/readyz");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "not ready: the authorization server's keys are not loaded yet\n");

  // The well-known segment goes between the host and the path of the public URL. Host and port are
  // those of KESTROVA_PUBLIC_URL, whatever port the client connects to.
  const std::string md = "http://127.0.0.1:8080/.well-known/oauth-protected-resource/mcp";
  Client c(srv.port());
  r = c.send("GET", "", {}, {}, "/.well-known/oauth-protected-resource/mcp");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(
      r.body,
      R"({"resource":"http://127.0.0.1:8080/mcp","authorization_servers":["http://127.0.0.1:9/realms/team"],)"
      R"("scopes_supported":["mcp:call"],"bearer_methods_supported":["header"]})");
  // Without a token there is nothing to verify, so the 401 challenge is due even while the keys
  // are missing.
  r = c.send("POST", support::initialize());
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer resource_metadata=\"" + md + "\", scope=\"mcp:call\"");
  // Of the configured issuer, so that only the missing keys stand in its way.
  const std::string token =
      "eyJhbGciOiJSUzI1NiIsImtpZCI6ImsxIn0."
      "eyJpc3MiOiJodHRwOi8vMTI3LjAuMC4xOjkvcmVhbG1zL3RlYW0iLCJzdWIiOiJhbGljZSJ9."
      "c2lnbmF0dXJl";
  r = c.send("POST", support::initialize(), {}, {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.header("Retry-After"), "5");

  const std::string text = readFile(log);
  // No audience is configured here, so the public URL is expected in its place.
  EXPECT_TRUE(std::regex_search(text, std::regex(stamp + R"(OAuth resource server: access tokens of issuer )"
                                                         R"(http://127\.0\.0\.1:9/realms/team for audience )"
                                                         R"(http://127\.0\.0\.1:8080/mcp\n)")))
      << text;
  EXPECT_EQ(text.find(token), std::string::npos);
  // The token's last part is looked for by itself too, since a log line holding just that piece
  // would pass the search for the whole token.
  EXPECT_EQ(text.find("c2lnbmF0dXJl"), std::string::npos);
}

}  // namespace
}  // namespace kestrova
