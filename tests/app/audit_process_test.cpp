// The audit record of the real binary: over stdio, one line per tool call
// and resource read, naming the login name and the client; over HTTP behind
// the shared token, "token"; and neither the token nor the Orvalis password,
// in any form, in the record or the log, whatever the requests carry.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/server_process.hpp"
#include "base/base64.hpp"
#include "base/strings.hpp"
#include "support/fake_orvalis.hpp"
#include "support/files.hpp"
#include "support/free_port.hpp"
#include "support/http_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrova;
using namespace kestrova::support;
using namespace std::chrono_literals;

using kestrova::testing::readFile;

// Runs the server as a child process against a fake Orvalis and checks what it leaves in its audit
// file. A test sends JSON-RPC requests over stdin or loopback HTTP, waits until the answers are in
// or stops the server, and only then reads the file, because a line is checked against a request
// already answered. The record is split by linesOf, keyed by id through byId, and compared value
// by value through member. The fixture gives the files a directory of their own, and the fake's
// request count shows which calls really went on to Orvalis.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A member's text as JSON; "(absent)" without it.
std::string member(const std::string& line, std::string_view key) {
  // The parsed value carries offsets into the line, so the result is the source text itself: a
  // string keeps its quotes, and null, 200 and [] come back as written. In {"id":3} the value runs
  // from 6 to 7 and gives 3.
  json::Value v = parsed(line);
  const json::Value* m = v.find(key);
  return m ? line.substr(m->begin, m->end - m->begin) : "(absent)";
}

// The record's lines by their JSON-RPC id.
std::map<std::string, std::string> byId(const std::string& record) {
  std::map<std::string, std::string> out;
  for (const auto& line : linesOf(record)) {
    std::string id = member(line, "id");
    // This check does not stop the test: the later line replaces the earlier one in the map. Lines
    // without an id share the key "(absent)", so two of them count as duplicates too.
    EXPECT_FALSE(out.count(id)) << "two lines for id " << id << ":\n" << record;
    out[id] = line;
  }
  return out;
}

// The name expected as the user of stdio calls, looked up from the effective uid. A uid without a
// passwd entry, as happens in containers, gives "uid 1234" instead.
std::string loginName() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw && pw->pw_name ? pw->pw_name : "uid " + std::to_string(::geteuid());
}

class AuditProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test programs running at the same time apart, and the test name does so for
    // the tests within one program.
    dir = fs::temp_directory_path() /
          base::cat("kestrova-audit-", ::getpid(), "-",
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run with the same pid may have left its files here; they must not be read as this
    // run's record.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  // Runs after the test body has returned, so the server object declared there is already
  // destroyed when its files go.
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
};

// A bare object member, not a whole object: its last brace closes _meta, and the caller must
// supply the braces of the params around it. The second field of the traceparent is the trace id
// the record should show.
const std::string statelessMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"cli-x","version":"9.1"},)"
    R"("traceparent":"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"})";

TEST_F(AuditProcess, StdioCallsAreRecordedOnceEach) {
  kestrova::testing::FakeOrvalis fake;
  const fs::path audit = dir / "audit.log";
  kestrova::testing::ServerProcess srv({"--orvalis", fake.baseUrl(), "--logfile", (dir / "mcp.log").string()},
                                       {"OVUSER=robot:secret", "KESTROVA_AUDIT_LOG=" + audit.string()});
  srv.send(
      initialize(1) + "\n" + initialized + "\n" + callTool(2, "ov_list_available_queues") + "\n" +
      callTool(3, "no_such_tool", R"({"x":1})") + "\n" +
      request(4, "resources/read", R"({"uri":"ov://queues"})") + "\n" +
      request(5, "tools/call",
              R"({"name":"ov_list_available_historical_reports","arguments":{},)" + statelessMeta + "}") +
      "\n" + request(6, "ping") + "\n");
  // The calls that wait on Orvalis answer after the ping.
  ASSERT_TRUE(srv.waitFor(
      [](const std::string& t) {
        // Answers may come in any order, so each id from 2 to 6 is looked for separately. The
        // comma after the number keeps id 2 from matching 20.
        for (int id = 2; id <= 6; ++id)
          if (t.find(base::cat("\"id\":", id, ",")) == std::string::npos) return false;
        return true;
      },
      5s))
      << srv.output();
  // The server is still running at this point, so the test also depends on a call's line being in
  // the file by the time its answer has been seen.
  const std::string record = readFile(audit);
  auto lines = byId(record);
  // Asserted before the lookups below, since operator[] on a missing id would insert an empty line
  // and the checks would then try to parse it.
  ASSERT_EQ(lines.size(), 4u) << record;  // initialize and ping are not recorded

  const std::string user = "\"" + loginName() + "\"";
  const std::string& call = lines["2"];
  EXPECT_EQ(member(call, "user"), user) << call;
  EXPECT_EQ(member(call, "auth"), "\"local\"");
  EXPECT_EQ(member(call, "groups"), "[]");
  EXPECT_EQ(member(call, "client_name"), "\"t\"");
  EXPECT_EQ(member(call, "client_version"), "\"1\"");
  // rfind with position 0 matches only at the start, which makes this a prefix test; what follows
  // "stdio-" is left open.
  EXPECT_EQ(member(call, "session").rfind("\"stdio-", 0), 0u) << call;
  EXPECT_EQ(member(call, "method"), "\"tools/call\"");
  EXPECT_EQ(member(call, "tool"), "\"ov_list_available_queues\"");
  EXPECT_EQ(member(call, "arguments"), "{}");
  EXPECT_EQ(member(call, "outcome"), "\"ok\"");
  EXPECT_EQ(member(call, "orvalis_status"), "200");
  EXPECT_EQ(member(call, "truncated"), "false");
  EXPECT_EQ(member(call, "trace_id"), "null");
  // The member's raw text is a bare number, so stoul can read it; an absent member would make it
  // throw and fail the test.
  EXPECT_GT(std::stoul(member(call, "answer_bytes")), 50u);

  // An unknown tool ends as a JSON-RPC error, yet it is still recorded under the name the client
  // sent. The null status shows that no Orvalis answer was involved.
  EXPECT_EQ(member(lines["3"], "outcome"), "\"protocol_error\"") << lines["3"];
  EXPECT_EQ(member(lines["3"], "error_code"), "-32602");
  EXPECT_EQ(member(lines["3"], "tool"), "\"no_such_tool\"");
  EXPECT_EQ(member(lines["3"], "orvalis_status"), "null");

  EXPECT_EQ(member(lines["4"], "method"), "\"resources/read\"") << lines["4"];
  EXPECT_EQ(member(lines["4"], "uri"), "\"ov://queues\"");
  EXPECT_EQ(member(lines["4"], "outcome"), "\"ok\"");
  EXPECT_EQ(member(lines["4"], "orvalis_status"), "200");

  // This request brings its own client name, version and trace in _meta, and those must win over
  // the "t" and "1" given by initialize on the same connection.
  const std::string& stateless = lines["5"];
  EXPECT_EQ(member(stateless, "session"), "\"stateless\"") << stateless;
  EXPECT_EQ(member(stateless, "client_name"), "\"cli-x\"");
  EXPECT_EQ(member(stateless, "client_version"), "\"9.1\"");
  EXPECT_EQ(member(stateless, "trace_id"), "\"0af7651916cd43dd8448eb211c80319c\"");
  EXPECT_EQ(member(stateless, "orvalis_status"), "null");  // documentation: Orvalis is not asked
  // One request for the queue list of id 2 and one for the resource of id 4; the unknown tool and
  // the documentation call add none.
  EXPECT_EQ(fake.requestCount(), 2u);
}

// Without the arguments; and an Orvalis failure is a tool error that
// names the status Orvalis answered with.
TEST_F(AuditProcess, ArgumentsLeftOutAndAnOrvalisFailure) {
  kestrova::testing::FakeOrvalis fake;
  kestrova::testing::FakeResponse unavailable;
  unavailable.status = 503;
  unavailable.body = "down";
  fake.script("/queue/jsonEditorApi.do", unavailable);
  const fs::path audit = dir / "audit.log";
  kestrova::testing::ServerProcess srv(
      {"--orvalis", fake.baseUrl()},
      {"OVUSER=robot:secret", "KESTROVA_AUDIT_LOG=" + audit.string(), "KESTROVA_AUDIT_ARGS=0"});
  srv.send(initialize(1) + "\n" + initialized + "\n" +
           callTool(2, "ov_list_available_queues", R"({"filter":"typed by the analyst"})") + "\n");
  ASSERT_TRUE(srv.waitFor([](const std::string& t) { return t.find("\"id\":2,") != std::string::npos; }, 5s));
  const std::string record = readFile(audit);
  // With exactly one line, the whole record can be passed to member as if it were that line.
  ASSERT_EQ(linesOf(record).size(), 1u) << record;
  EXPECT_EQ(member(record, "arguments"), "(absent)") << record;
  // The raw text is searched as well, so that the arguments cannot turn up under some other
  // member.
  EXPECT_EQ(record.find("typed by the analyst"), std::string::npos) << record;
  EXPECT_EQ(member(record, "tool"), "\"ov_list_available_queues\"");
  EXPECT_EQ(member(record, "outcome"), "\"tool_error\"");
  EXPECT_EQ(member(record, "orvalis_status"), "503");
}

// Requests over HTTP, generated from a seed: calls with the right token and
// arguments full of odd bytes, wrong tokens that share most of the right
// one, no token, the token in the query string or as Basic credentials. The
// calls that got in are recorded as "token"; nothing anywhere holds either
// secret, the wrong tokens, or their base64 forms.
TEST_F(AuditProcess, NoTokenOrPasswordEverReachesTheRecordOrTheLog) {
  // Neither value has a character that JSON must escape, so a plain text search would find it
  // inside a JSON string.
  const std::string password = "pw-Zq8#x!Lm2", token = "tok-9vRk3Wq7Yp";
  kestrova::testing::FakeOrvalis::Options o;
  o.password = password;
  kestrova::testing::FakeOrvalis fake(o);
  const fs::path audit = dir / "audit.log", log = dir / "mcp.log";
  const uint16_t port = freeLoopbackPort();
  kestrova::testing::ServerProcess srv(
      {"--http", base::cat("127.0.0.1:", port), "--orvalis", fake.baseUrl(), "--logfile", log.string()},
      {"OVUSER=robot:" + password, "KESTROVA_HTTP_TOKEN=" + token, "KESTROVA_AUDIT_LOG=" + audit.string()});
  // Polls until the port accepts connections, for about 2.5 seconds at most: 500 tries with 5 ms
  // between them.
  for (int i = 0; i < 500 && !listening(port); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(listening(port));

  const Headers good = {{"Authorization", "Bearer " + token}};
  Client c(port);
  // The session has to be set up first: initialize returns its id in a header, and the
  // notification that follows is answered 202. Both are asserted because the counts at the end
  // assume a working session.
  Response init = c.send("POST", initialize(1), {}, good);
  ASSERT_EQ(init.status, 200u);
  const std::string session = init.header("Mcp-Session-Id");
  Headers inSession = good;
  inSession.push_back({"Mcp-Protocol-Version", "2025-06-18"});
  ASSERT_EQ(c.send("POST", initialized, session, inSession).status, 202u);

  // A fixed seed lets a failing run be repeated with the same requests.
  std::mt19937 gen(20270104);
  // Base64 works in groups of three bytes and "robot:" has six, so the encoded pair ends with the
  // encoded password. The wrong tokens are added in the loop.
  std::vector<std::string> forbidden = {password, token, base::encodeBase64("robot:" + password),
                                        base::encodeBase64(token), base::encodeBase64(password)};
  int admitted = 0;
  for (int id = 2; id < 42; ++id) {
    // Arguments with escaped control bytes, quotes, backslashes and
    // multi-byte text, never the secrets themselves.
    std::string text;
    // Builds 0 to 23 pieces that are already escaped for JSON, so the text can be put between
    // quotes as it stands.
    for (int k = 0, n = static_cast<int>(gen() % 24); k < n; ++k) {
      switch (gen() % 5) {
        case 0: text += base::cat("\\u00", base::hexLower[gen() % 2], base::hexLower[gen() % 16]); break;
        case 1: text += "\\\""; break;
        case 2: text += "\\\\"; break;
        // Raw UTF-8 for U+00E9 and for U+2028, a line separator that JSON allows unescaped in
        // strings.
        case 3: text += "\xc3\xa9\xe2\x80\xa8"; break;
        default: text += static_cast<char>('a' + gen() % 26);
      }
    }
    const std::string body = callTool(id, "ov_list_available_queues", "{\"q\":\"" + text + "\"}");
    std::string wrong = token;
    // The mask is 1 to 8 and so never zero: exactly one character changes, as 'k' with mask 1
    // becomes 'j', and the length stays the same.
    wrong[gen() % wrong.size()] ^= 1 + gen() % 8;
    forbidden.push_back(wrong);
    Client other(port);
    Response r;
    // Two of the five branches carry the right token. The others send the real session id as well,
    // so knowing the session must not be enough to get in.
    switch (gen() % 5) {
      case 0:
      case 1:
        r = c.send("POST", body, session, inSession);
        EXPECT_EQ(r.status, 200u) << r.body;
        ++admitted;
        break;
      case 2: r = other.send("POST", body, session, {{"Authorization", "Bearer " + wrong}}); break;
      case 3: r = other.send("POST", body, session, {}, "/mcp?access_token=" + token); break;
      default:
        r = other.send("POST", body, session,
                       {{"Authorization", "Basic " + base::encodeBase64("robot:" + password)}});
    }
    // Anything but 200 has to be 401. A call let in by mistake would show in the two counts at the
    // end.
    if (r.status != 200u) {
      EXPECT_EQ(r.status, 401u) << r.body;
    }
  }
  // Guards against a run in which too few calls got in for the checks on their lines to mean much.
  ASSERT_GT(admitted, 5);
  // Stopped before the files are read, so that both are complete when they are searched.
  srv.stop();
  const std::string record = readFile(audit), logText = readFile(log);
  size_t calls = 0;
  for (const auto& line : linesOf(record)) {
    // Lines of other methods, and lines without one, are skipped here; the search for secrets
    // below still covers the whole record.
    if (member(line, "method") != "\"tools/call\"") continue;
    ++calls;
    EXPECT_EQ(member(line, "user"), "\"token\"") << line;
    EXPECT_EQ(member(line, "auth"), "\"token\"") << line;
    EXPECT_EQ(member(line, "session"), "\"" + session + "\"") << line;
    EXPECT_EQ(member(line, "client_name"), "\"t\"") << line;
  }
  EXPECT_EQ(calls, static_cast<size_t>(admitted)) << record;
  for (const auto& secret : forbidden) {
    EXPECT_EQ(record.find(secret), std::string::npos) << secret;
    EXPECT_EQ(logText.find(secret), std::string::npos) << secret;
  }
  // One Orvalis request for each admitted call, so the turned away ones did not reach it.
  EXPECT_EQ(fake.requestCount(), static_cast<size_t>(admitted));
}

}  // namespace
