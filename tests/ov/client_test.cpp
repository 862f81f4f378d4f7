// The Orvalis client against the fake server over real sockets: the request
// it sends, how every kind of answer becomes an envelope, its log lines, and
// cancellation.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "ov/orvalis.hpp"
#include "support/fake_orvalis.hpp"
#include "support/wait_on.hpp"

using namespace kestrova;
using kestrova::testing::FakeOrvalis;
using kestrova::testing::FakeResponse;
using kestrova::testing::Row;
using kestrova::testing::waitOn;

namespace {

const char* const statsPath = "/OvStats/jsonStatsApi.do";

FakeResponse answer(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Sends the process-wide log to a temporary file for the test's duration.
class LogCapture {
 public:
  LogCapture() : f_(std::tmpfile()) { base::processlog::setDestination(fileno(f_)); }
  ~LogCapture() {
    base::processlog::setDestination(-1);
    std::fclose(f_);
  }
  std::string text() const {
    std::string out;
    char buf[65536];
    ssize_t n;
    off_t off = 0;
    while ((n = pread(fileno(f_), buf, sizeof buf, off)) > 0) {
      out.append(buf, n);
      off += n;
    }
    return out;
  }
  size_t entries() const {
    // Each entry starts with the date "YYYY/MM/DD HH:MM:SS ".
    std::string t = text();
    size_t n = 0;
    for (size_t i = 0; i + 20 <= t.size(); ++i)
      if ((i == 0 || t[i - 1] == '\n') && t[i + 4] == '/' && t[i + 7] == '/' && t[i + 13] == ':') ++n;
    return n;
  }

 private:
  std::FILE* f_;
};

std::string decodeBase64(const std::string& s) {
  std::string out;
  int bits = 0;
  uint32_t acc = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      break;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// The client's calls, waited on. A failure inside the client fails the test:
// every answer here, good or bad, is meant to come back as an envelope.
template <class T>
T envelopeOf(base::Expected<T> r) {
  if (r) return std::move(*r);
  ADD_FAILURE() << "failed inside the client: " << r.error().message;
  return T{};
}

ov::OvStatsResponse ovStats(const ov::Orvalis& o, std::stop_token st, const ov::OvStatsParams& p) {
  return envelopeOf(waitOn<base::Expected<ov::OvStatsResponse>>([&](auto then) { o.OvStats(st, p, then); }));
}

ov::OvStatsResponse ovRealtime(const ov::Orvalis& o, std::stop_token st, const ov::OvRealtimeParams& p) {
  return envelopeOf(
      waitOn<base::Expected<ov::OvStatsResponse>>([&](auto then) { o.OvRealtime(st, p, then); }));
}

ov::OvEditorListResponse ovEditorList(const ov::Orvalis& o, std::stop_token st, const std::string& editor) {
  return envelopeOf(
      waitOn<base::Expected<ov::OvEditorListResponse>>([&](auto then) { o.OvEditorList(st, editor, then); }));
}

ov::OvEditorListResponse ovDependentEditorList(const ov::Orvalis& o, std::stop_token st,
                                               const std::string& editor, int64_t parent) {
  return envelopeOf(waitOn<base::Expected<ov::OvEditorListResponse>>(
      [&](auto then) { o.OvDependentEditorList(st, editor, parent, then); }));
}

base::Expected<std::vector<ov::queueGroup>> queuesOf(const ov::Orvalis& o, std::stop_token st) {
  return waitOn<base::Expected<std::vector<ov::queueGroup>>>([&](auto then) { o.fetchQueues(st, then); });
}

class Client : public ::testing::Test {
 protected:
  // A historical request for one block, answered by `r`.
  ov::OvStatsResponse stats(FakeResponse r) {
    fake.script(statsPath, std::move(r));
    return stats();
  }
  ov::OvStatsResponse stats() {
    ov::OvStatsParams p;
    p.Queues = {"1"};
    p.Blocks = {"X"};
    return ovStats(ov, {}, p);
  }
  std::string lastTarget() {
    auto reqs = fake.requests();
    return reqs.empty() ? "" : reqs.back().target;
  }

  FakeOrvalis fake;
  ov::Orvalis ov{fake.baseUrl(), "robot:secret"};
  LogCapture log;
};

// --- the statistics answer ----------------------------------------------------

TEST_F(Client, StatsAnswersThatDecode) {
  const std::string empty =
      R"j({"Result":{"Status":"","Description":"","Time elapsed (ms)":0,"OV Version":""},)j";
  struct Case {
    std::string body;
    std::string json;
  } cases[] = {
      {"null", empty + R"j("Blocks":{}})j"},
      {" {} ", empty + R"j("Blocks":{}})j"},
      {R"j({"result":{"Status":"OK","Description":"fine","Time elapsed (ms)":12,"OV Version":"19.2"},)j"
       R"j("Z":[{"b":"1","a":"2"}],"A":[],"N":null,"R":[null,{"c":null}]})j",
       R"j({"Result":{"Status":"OK","Description":"fine","Time elapsed (ms)":12,"OV Version":"19.2"},)j"
       R"j("Blocks":{"A":[],"N":null,"R":[null,{"c":""}],"Z":[{"a":"2","b":"1"}]}})j"},
      // "Result" is a block like any other
      {R"j({"result":null,"Result":[{"Status":"OK"}]})j",
       empty + R"j("Blocks":{"Result":[{"Status":"OK"}]}})j"},
      // keys of "result" match loosely, an exact one wins; unknown ones are ignored
      {R"j({"result":{"status":"low","STATUS":"up","Status":"KO","ov version":"v","TIME ELAPSED (MS)":-3,)j"
       R"j("x":[1]}})j",
       R"j({"Result":{"Status":"KO","Description":"","Time elapsed (ms)":-3,"OV Version":"v"},"Blocks":{}})j"},
      {R"j({"result":{"Status":"first"},"result":{"Description":"second","Time elapsed (ms)":null}})j",
       R"j({"Result":{"Status":"","Description":"second","Time elapsed (ms)":0,"OV Version":""},"Blocks":{}})j"},
      // of repeated blocks the last counts, also over a bad one
      {R"j({"X":[{"a":1}],"X":[{"a":"<b>"}]})j", empty + R"j("Blocks":{"X":[{"a":"\u003cb\u003e"}]}})j"},
      {"{\"X\":[{\"a\":\"\xff\"}]}", empty + R"j("Blocks":{"X":[{"a":"\ufffd"}]}})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ov::toJSON(stats(answer(200, c.body))), c.json);
  }
  EXPECT_EQ(log.entries(), 0u) << log.text();
}

TEST_F(Client, StatsAnswersThatFail) {
  const std::string response = "response decode failed after ", result = "result block decode failed after ",
                    blockX = R"j(block "X" decode failed after )j";
  struct Case {
    int status;
    std::string body;
    std::string description;
    std::string logPart;  // what the log entry says after the URL
  } cases[] = {
      {200, "", "decoding response: unexpected end of JSON input", response},
      {200, "42", "decoding response: expected an object or null, got number", response},
      {200, "[1,2]", "decoding response: expected an object or null, got array", response},
      {200, R"j({"X":[{"a":"1"}]} x)j", "decoding response: invalid character 'x' after top-level value",
       response},
      // a syntax error after a bad block outranks the bad block
      {200, R"j({"X":[{"a":1}],"Y":)j", "decoding response: unexpected end of JSON input", response},
      {200, R"j({"result":{"Status":1}})j",
       R"j(decoding result block: field "Status": expected a string or null, got number)j", result},
      {200, R"j({"result":{"Time elapsed (ms)":99999999999999999999}})j",
       R"j(decoding result block: field "Time elapsed (ms)": number 99999999999999999999 is not an integer )j"
       R"j(in the 64-bit range)j",
       result},
      {200, R"j({"result":{"Time elapsed (ms)":"12"}})j",
       R"j(decoding result block: field "Time elapsed (ms)": expected an integer or null, got string)j",
       result},
      {200, R"j({"result":[]})j", "decoding result block: expected an object or null, got array", result},
      // the result is judged before any block, wherever it stands
      {200, R"j({"X":[{"a":1}],"result":{"Status":true}})j",
       R"j(decoding result block: field "Status": expected a string or null, got bool)j", result},
      {200, R"j({"result":{"Status":"OK"},"X":[{"a":"1"},{"n":2}]})j",
       R"j(decoding block "X": row 1, column "n": expected a string or null, got number)j", blockX},
      {200, R"j({"X":{}})j", R"j(decoding block "X": expected an array or null, got object)j", blockX},
      {200, R"j({"X":[1]})j", R"j(decoding block "X": row 0: expected an object or null, got number)j",
       blockX},
      {201, R"j({"result":{"Status":"OK"}})j", "unexpected HTTP status 201", "returned HTTP 201 after "},
      {204, "", "unexpected HTTP status 204", "returned HTTP 204 after "},
      {500, "oops", "unexpected HTTP status 500", "returned HTTP 500 after "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    LogCapture caseLog;
    auto r = stats(answer(c.status, c.body));
    EXPECT_EQ(r.Result.Status, "Error encountered");
    EXPECT_EQ(r.Result.Description, c.description);
    EXPECT_EQ(r.Result.OVVersion, "");
    EXPECT_TRUE(r.Blocks.empty());
    EXPECT_GE(r.Result.TimeElapsedMs, 0);
    std::string line = caseLog.text();
    EXPECT_EQ(caseLog.entries(), 1u) << line;
    std::string head = "OvStats: GET " + fake.baseUrl() + statsPath + "?block=X&from=";
    EXPECT_NE(line.find(head), std::string::npos) << line;
    EXPECT_NE(line.find(c.logPart), std::string::npos) << line;
    if (c.status != 200) {
      EXPECT_NE(line.find("ms; body: " + c.body + "\n"), std::string::npos) << line;
    } else {
      // The entry stays one line: the break before the body is written as
      // an escape.
      std::string cause = c.description.substr(c.description.find(": ") + 2);
      EXPECT_NE(line.find("ms: " + cause + "\\nbody: " + c.body + "\n"), std::string::npos) << line;
    }
  }
}

TEST_F(Client, CutBodiesAndStatusPrecedence) {
  FakeResponse cut = answer(200, R"({"result":{"Status":"OK"},"X":[{"a":"1"}]})");
  cut.cutAfterBytes = 10;
  auto r = stats(cut);
  EXPECT_EQ(r.Result.Status, "Error encountered");
  EXPECT_EQ(r.Result.Description.rfind("reading response: ", 0), 0u) << r.Result.Description;
  EXPECT_NE(log.text().find(" body read failed after "), std::string::npos) << log.text();

  // A failed status is reported as such, with what was read of the body.
  LogCapture statusLog;
  cut.status = 500;
  r = stats(cut);
  EXPECT_EQ(r.Result.Description, "unexpected HTTP status 500");
  EXPECT_NE(statusLog.text().find("returned HTTP 500 after "), std::string::npos);
  EXPECT_NE(statusLog.text().find("ms; body: {\"result\":\n"), std::string::npos) << statusLog.text();
}

TEST_F(Client, LargeAnswersArriveWhole) {
  // Some megabytes, so that the body grows in several steps and its rows
  // span several storage chunks.
  std::string body = "{\"result\":{\"Status\":\"OK\"},\"X\":[";
  std::string rows = "[";
  for (int i = 0; i < 70000; ++i) {
    std::string row =
        "{\"nome_coda\":\"q" + std::to_string(i) + "\",\"composizione_coda\":\"" + std::to_string(i) + "\"}";
    body += (i ? "," : "") + row;
    rows += (i ? "," : "") + row;
  }
  body += "]}";
  rows += "]";
  auto r = stats(answer(200, body));
  ASSERT_EQ(r.Result.Status, "OK") << r.Result.Description;
  ASSERT_EQ(r.Blocks.at("X").size(), 70000u);
  EXPECT_EQ(r.Blocks.at("X").row(69999).get("nome_coda"), std::optional<std::string_view>("q69999"));

  fake.script("/queue/jsonEditorApi.do", answer(200, rows));
  auto groups = queuesOf(ov, {});
  ASSERT_TRUE(groups) << groups.error().message;
  ASSERT_EQ(groups->size(), 70000u);
  EXPECT_EQ(groups->back().Name, "q69999");
  EXPECT_EQ(groups->back().Queues, std::vector<std::string>{"69999"});
}

TEST_F(Client, RedirectsAreFollowedAndTheFinalStatusCounts) {
  fake.script("/moved", answer(200, R"({"result":{"Status":"OK"}})"));
  FakeResponse redirect;
  redirect.status = 302;
  redirect.redirectTo = fake.baseUrl() + "/moved";
  auto r = stats(redirect);
  EXPECT_EQ(r.Result.Status, "OK");
  fake.script("/moved", answer(404, "gone"));
  r = stats();
  EXPECT_EQ(r.Result.Description, "unexpected HTTP status 404");
}

// --- the request ----------------------------------------------------------------

TEST_F(Client, StatisticsRequestUrls) {
  ov::OvStatsParams p;
  p.Queues = {"100", "200"};
  p.From = {2024, 1, 1, 0, 0, 0};
  p.To = {2024, 1, 31, 23, 59, 59};
  p.Blocks = {"OkDO.AgentsOnQueue", "AgentsDO.AgentAvail"};
  ovStats(ov, {}, p);
  EXPECT_EQ(lastTarget(),
            "/OvStats/"
            "jsonStatsApi.do?block=OkDO.AgentsOnQueue&block=AgentsDO.AgentAvail&from=2024-01-01.00%3A00%3A00"
            "&jsonFormat=simple&queues=100%7C200&to=2024-01-31.23%3A59%3A59");

  // Every parameter, odd characters, padding, repeated blocks.
  p.Queues = {"a b", "c|d", "é"};
  p.From = {2024, 2, 29, 5, 7, 9};
  p.Filter = "f&g=h";
  p.Query = "x~y_z-.";
  p.Blocks = {"B", "A", "B"};
  ovStats(ov, {}, p);
  EXPECT_EQ(lastTarget(),
            "/OvStats/jsonStatsApi.do?block=B&block=A&block=B&filter=f%26g%3Dh&from=2024-02-29.05%3A07%3A09"
            "&jsonFormat=simple&query=x~y_z-.&queues=a+b%7Cc%7Cd%7C%C3%A9&to=2024-01-31.23%3A59%3A59");

  ov::OvRealtimeParams rt;
  ovRealtime(ov, {}, rt);
  EXPECT_EQ(lastTarget(), "/OvRealtime/jsonStatsApi.do?jsonFormat=simple&queues=");
  rt.Queues = {"7"};
  rt.Filter = "f";
  rt.Blocks = {"RealTimeDO.RtAgentsRaw"};
  ovRealtime(ov, {}, rt);
  EXPECT_EQ(lastTarget(),
            "/OvRealtime/jsonStatsApi.do?block=RealTimeDO.RtAgentsRaw&filter=f&jsonFormat=simple&queues=7");
}

TEST_F(Client, BasePathsAndBaseQueries) {
  struct Case {
    std::string suffix;  // appended to http://127.0.0.1:<port>
    std::string stats;   // target of a real-time request with no parameters
    std::string editor;  // target of the queue editor
  } cases[] = {
      {"", "/OvRealtime/jsonStatsApi.do?jsonFormat=simple&queues=", "/queue/jsonEditorApi.do"},
      {"/", "/OvRealtime/jsonStatsApi.do?jsonFormat=simple&queues=", "/queue/jsonEditorApi.do"},
      {"/a/b//", "/a/b/OvRealtime/jsonStatsApi.do?jsonFormat=simple&queues=", "/a/b/queue/jsonEditorApi.do"},
      {"/a/?k=v&z=1#frag",
       "/a/OvRealtime/jsonStatsApi.do?jsonFormat=simple&queues=", "/a/queue/jsonEditorApi.do?k=v&z=1"},
  };
  std::string host = "http://127.0.0.1:" + std::to_string(fake.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    ov = ov::Orvalis(host + c.suffix, ov.Creds());
    ovRealtime(ov, {}, {});
    EXPECT_EQ(lastTarget(), c.stats);
    ovEditorList(ov, {}, "queue");
    EXPECT_EQ(lastTarget(), c.editor);
  }
  ov = ov::Orvalis(host + "/a/?k=v", ov.Creds());
  ovDependentEditorList(ov, {}, "agent", 7);
  EXPECT_EQ(lastTarget(), "/a/agent/jsonEditorApi.do?parent=7");
  ovDependentEditorList(ov, {}, "agent", -1);
  EXPECT_EQ(lastTarget(), "/a/agent/jsonEditorApi.do?k=v");
}

TEST_F(Client, HeadersAndCredentials) {
  struct Case {
    std::string creds;
    std::string pair;
  } cases[] = {
      {"robot:secret", "robot:secret"},       {"", ":"},      {"robot", "robot:"},
      {"robot:se:cr:et:", "robot:se:cr:et:"}, {":pw", ":pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.creds);
    ov = ov::Orvalis(ov.BaseURL(), c.creds);
    ovEditorList(ov, {}, "queue");
    auto reqs = fake.requests();
    ASSERT_FALSE(reqs.empty());
    const auto& h = reqs.back().headers;
    EXPECT_EQ(reqs.back().method, "GET");
    ASSERT_TRUE(h.count("authorization"));
    const std::string& auth = h.at("authorization");
    ASSERT_EQ(auth.rfind("Basic ", 0), 0u) << auth;
    EXPECT_EQ(decodeBase64(auth.substr(6)), c.pair);
    EXPECT_EQ(h.count("content-type") ? h.at("content-type") : "", "application/json");
  }
}

TEST_F(Client, BadBaseUrlsAndUnreachableServers) {
  ov = ov::Orvalis("http://[::1", ov.Creds());
  auto r = ovStats(ov, {}, {});
  EXPECT_EQ(r.Result.Status, "Error encountered");
  EXPECT_EQ(r.Result.Description.rfind("invalid base URL: ", 0), 0u) << r.Result.Description;
  EXPECT_EQ(r.Result.TimeElapsedMs, 0);
  auto e = ovEditorList(ov, {}, "queue");
  EXPECT_EQ(e.Result.Description, r.Result.Description);
  EXPECT_TRUE(e.Items.empty());
  EXPECT_EQ(log.entries(), 0u);

  // Parses, but cannot be sent: fails in the exchange, with a log entry.
  ov = ov::Orvalis("ftp://127.0.0.1/x", ov.Creds());
  r = ovStats(ov, {}, {});
  EXPECT_EQ(
      r.Result.Description,
      R"(Get "ftp://127.0.0.1/x/OvStats/jsonStatsApi.do?from=0000-00-00.00%3A00%3A00&jsonFormat=simple&queues=&to=0000-00-00.00%3A00%3A00": unsupported protocol scheme "ftp")");
  ov = ov::Orvalis("/relative", ov.Creds());
  e = ovEditorList(ov, {}, "queue");
  EXPECT_EQ(e.Result.Description,
            R"(Get "/relative/queue/jsonEditorApi.do": unsupported protocol scheme "")");
  EXPECT_EQ(log.entries(), 2u);

  // Nobody listens on port 1.
  ov = ov::Orvalis("http://127.0.0.1:1", ov.Creds());
  e = ovEditorList(ov, {}, "queue");
  EXPECT_EQ(e.Result.Status, "Error encountered");
  EXPECT_EQ(e.Result.Description.rfind(R"(Get "http://127.0.0.1:1/queue/jsonEditorApi.do": )", 0), 0u)
      << e.Result.Description;
  EXPECT_NE(log.text().find("OvEditorList: GET http://127.0.0.1:1/queue/jsonEditorApi.do failed after "),
            std::string::npos)
      << log.text();
}

TEST_F(Client, PasswordsNeverReachLogsOrErrors) {
  // The user part of the base URL is not what authenticates (the configured
  // credentials are), but it is shown, redacted, wherever the URL is.
  ov = ov::Orvalis("http://robot:hunter2@127.0.0.1:" + std::to_string(fake.port()) + "/", "robot:secret");
  fake.script("/queue/jsonEditorApi.do", answer(500, "x"));
  auto e = ovEditorList(ov, {}, "queue");
  EXPECT_EQ(e.Result.Description, "unexpected HTTP status 500");
  auto r = stats(answer(200, "[1]"));
  EXPECT_EQ(r.Result.Description, "decoding response: expected an object or null, got array");
  ov = ov::Orvalis(ov.BaseURL(), "robot:s3kr1t-nope");
  fake.clearScripts();
  EXPECT_EQ(queuesOf(ov, {}).error().message, "OvEditorList: unexpected HTTP status 401");
  ov = ov::Orvalis("http://robot:hunter2@127.0.0.1:1/x", ov.Creds());
  std::string refused = ovEditorList(ov, {}, "queue").Result.Description;
  EXPECT_NE(refused.find("robot:xxxxx@127.0.0.1:1"), std::string::npos) << refused;
  ov = ov::Orvalis("http://robot:hunter2@[::1", ov.Creds());
  std::string bad = ovStats(ov, {}, {}).Result.Description;

  std::string all = log.text() + refused + bad;
  for (const char* secret : {"hunter2", "secret", "s3kr1t", "Basic ", "cm9ib3Q6"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
  }
  EXPECT_NE(log.text().find("GET http://robot:xxxxx@127.0.0.1:"), std::string::npos) << log.text();
  // The credentials in the URL never went on the wire either.
  for (const auto& req : fake.requests())
    EXPECT_NE(req.headers.at("authorization"), "Basic cm9ib3Q6aHVudGVyMg==");
}

// --- editor lists and the queue directory ---------------------------------------

TEST_F(Client, QueueDirectoryRules) {
  struct Case {
    std::string body;
    std::string json;
  } cases[] = {
      {R"([{"nome_coda":"Sales","composizione_coda":"100|101"},{"nome_coda":"Support","composizione_coda":"101|200"},)"
       R"({"nome_coda":"All","composizione_coda":"*"}])",
       R"([{"name":"Sales","queues":["100","101"]},{"name":"Support","queues":["101","200"]},)"
       R"({"name":"All","queues":["100","101","101","200"]}])"},
      {R"([{"nome_coda":"A","composizione_coda":"100||200|"},{"nome_coda":"B","composizione_coda":"*|100"},)"
       R"({"nome_coda":"C","composizione_coda":" 100 "},{"nome_coda":"D","composizione_coda":"*"},)"
       R"({"nome_coda":"E","composizione_coda":"*"}])",
       R"([{"name":"A","queues":["100","200"]},{"name":"B","queues":["*","100"]},{"name":"C","queues":[" 100 "]},)"
       R"({"name":"D","queues":["100","200","*","100"," 100 "]},{"name":"E","queues":["100","200","*","100"," 100 "]}])"},
      {R"([{"nome_coda":"Lone","composizione_coda":"*"},{"nome_coda":"Empty","composizione_coda":""},)"
       R"({"composizione_coda":"|"},null,{"nome_coda":"X","other":"1"}])",
       R"([{"name":"Lone","queues":null},{"name":"Empty","queues":null},{"name":"","queues":null},)"
       R"({"name":"","queues":null},{"name":"X","queues":null}])"},
      {"[]", "[]"},
      {" null ", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.script("/queue/jsonEditorApi.do", answer(200, c.body));
    auto groups = queuesOf(ov, {});
    ASSERT_TRUE(groups) << groups.error().message;
    EXPECT_EQ(ov::queuesToJSON(*groups), c.json);
  }
  EXPECT_EQ(log.entries(), 0u);
}

TEST_F(Client, EditorListFailures) {
  struct Case {
    int status;
    std::string body;
    std::string error;
    std::string logPart;
  } cases[] = {
      {200, "", "OvEditorList: decoding response: unexpected end of JSON input",
       " response decode failed after "},
      {200, "{}", "OvEditorList: decoding response: expected an array or null, got object",
       " response decode failed after "},
      {200, "[1]", "OvEditorList: decoding response: row 0: expected an object or null, got number",
       " response decode failed after "},
      {200, R"([{"nome_coda":"A","composizione_coda":100}])",
       R"(OvEditorList: decoding response: row 0, column "composizione_coda": expected a string or null, got number)",
       " response decode failed after "},
      {204, "", "OvEditorList: unexpected HTTP status 204", " returned HTTP 204 after "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    LogCapture caseLog;
    fake.script("/queue/jsonEditorApi.do", answer(c.status, c.body));
    auto e = ovEditorList(ov, {}, "queue");
    EXPECT_EQ(e.Result.Status, "Error encountered");
    EXPECT_TRUE(e.Items.empty());
    auto groups = queuesOf(ov, {});
    ASSERT_FALSE(groups);
    EXPECT_EQ(groups.error().message, c.error);
    EXPECT_EQ(caseLog.entries(), 2u);
    std::string text = caseLog.text();
    EXPECT_NE(text.find("OvEditorList: GET " + fake.baseUrl() + "/queue/jsonEditorApi.do" + c.logPart),
              std::string::npos)
        << text;
  }
  fake.clearScripts();
  ov = ov::Orvalis(ov.BaseURL(), "robot:nope");
  LogCapture authLog;
  auto groups = queuesOf(ov, {});
  ASSERT_FALSE(groups);
  EXPECT_EQ(groups.error().message, "OvEditorList: unexpected HTTP status 401");
  EXPECT_EQ(authLog.text().find("OvEditorList: GET "), 20u) << authLog.text();

  ov = ov::Orvalis(ov.BaseURL(), "robot:secret");
  auto ok = ovEditorList(ov, {}, "queue");
  EXPECT_EQ(ok.Result.Status, "OK");
  EXPECT_EQ(ok.Result.Description, "");
  EXPECT_EQ(ok.Result.OVVersion, "");
  EXPECT_FALSE(ok.Items.empty());
}

// --- cancellation and concurrency -------------------------------------------------

// A listener that never accepts, with its queue filled up: a further
// connection attempt gets no answer to its SYN and hangs in connect (or, where
// the system takes it all the same, its request is never read).
class Unaccepting {
 public:
  Unaccepting() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 0) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot listen";
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }
  ~Unaccepting() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  uint16_t port() const { return port_; }

  // Waits until a socket besides the fillers heads for the listener, as the
  // system's socket table shows it whether it hangs in connect or sits in the
  // queue; false when none did within `limit`.
  bool waitForCaller(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (callerSeen()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  // Rows of /proc/net/tcp name the local and the remote end as hex
  // "address:port".
  bool callerSeen() const {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    auto portOf = [](const std::string& end) {
      auto colon = end.find(':');
      return colon == std::string::npos ? 0ul : std::stoul(end.substr(colon + 1), nullptr, 16);
    };
    while (std::getline(table, line)) {
      std::istringstream row(line);
      std::string slot, local, remote;
      row >> slot >> local >> remote;
      if (portOf(remote) != port_) continue;
      const unsigned long from = portOf(local);
      if (std::none_of(fillers_.begin(), fillers_.end(), [&](int c) { return localPort(c) == from; }))
        return true;
    }
    return false;
  }
  static unsigned long localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(Client, StopEndsAHangingExchange) {
  FakeResponse silent;
  silent.neverAnswer = true;
  fake.script(statsPath, silent);
  fake.script("/queue/jsonEditorApi.do", silent);
  Unaccepting jammed;
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    std::stop_source src;
    std::chrono::steady_clock::time_point stopped;
    const size_t before = fake.requestCount();
    std::thread canceller([&] {
      // Stop once the request is in the fake's hands, or once the client's
      // connection to the jammed listener is under way.
      if (which < 2)
        EXPECT_TRUE(fake.waitForRequests(before + 1, std::chrono::seconds(10)));
      else
        EXPECT_TRUE(jammed.waitForCaller(std::chrono::seconds(10)));
      stopped = std::chrono::steady_clock::now();
      src.request_stop();
    });
    std::string description;
    if (which == 0) {
      ov::OvStatsParams p;
      description = ovStats(ov, src.get_token(), p).Result.Description;
    } else if (which == 1) {
      description = ovEditorList(ov, src.get_token(), "queue").Result.Description;
    } else {
      ov::Orvalis stuck("http://127.0.0.1:" + std::to_string(jammed.port()), "");
      description = ovEditorList(stuck, src.get_token(), "queue").Result.Description;
    }
    auto returned = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_LT(returned - stopped, std::chrono::seconds(2));
    EXPECT_GE(returned, stopped) << "returned before it was stopped";
    EXPECT_EQ(description.substr(description.size() - std::string(": context canceled").size()),
              ": context canceled")
        << description;
  }
  // A stop requested before the call: nothing is waited for.
  std::stop_source early;
  early.request_stop();
  auto t0 = std::chrono::steady_clock::now();
  auto r = ovEditorList(ov, early.get_token(), "queue");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(r.Result.Status, "Error encountered");
}

TEST_F(Client, ConcurrentCallsShareTheClient) {
  fake.script("/slow/queue/jsonEditorApi.do", [] {
    FakeResponse r = answer(200, R"([{"nome_coda":"S","composizione_coda":"9"}])");
    r.delayMs = 300;
    return r;
  }());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread its own object, one default client for all.
      ov::Orvalis own(fake.baseUrl() + (t % 2 ? "/slow" : ""), "robot:secret");
      for (int i = 0; i < 10; ++i) {
        auto g = queuesOf(own, {});
        if (g && !g->empty()) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 80);
  // Four threads each wait 10 x 300 ms; the slow ones must not queue behind
  // each other or the fast ones.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9));
}

// Client-side sockets whose peer is the given local port, in any state
// (TIME_WAIT included, so connections opened and closed count too).
int socketsTo(uint16_t port) {
  std::FILE* f = std::fopen("/proc/net/tcp", "r");
  if (!f) return -1;
  char line[512];
  int n = 0;
  std::fgets(line, sizeof line, f);  // header
  while (std::fgets(line, sizeof line, f)) {
    unsigned remotePort = 0;
    if (std::sscanf(line, " %*d: %*8X:%*4X %*8X:%4X", &remotePort) == 1 && remotePort == port) ++n;
  }
  std::fclose(f);
  return n;
}

TEST_F(Client, ConnectionsAreReused) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(queuesOf(ov, {}));
  EXPECT_EQ(socketsTo(fake.port()), 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(queuesOf(ov, {}));
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(socketsTo(fake.port()), 4);
}

}  // namespace
