// The fake Orvalis server is what the client tests stand on, so it is checked
// here over real sockets with an independent client (libcurl, raw TCP).

#include "support/fake_orvalis.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "json/value.hpp"

using kestrova::testing::FakeOrvalis;
using kestrova::testing::FakeResponse;
using kestrova::testing::Row;
namespace json = kestrova::json;

namespace {

// What one get() saw. The defaults stand for a transfer that got no answer: status stays 0 and the
// strings stay empty.
struct Got {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string contentType;
  std::string location;
  // Connections libcurl had to open for this one transfer: 0 when a kept connection was reused, so
  // a sum over calls counts the connections opened.
  long newConnections = 0;
};

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the full
// byte count would make libcurl abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One GET; `userpwd` null sends no credentials; pass `reuse` to keep the
// connection between calls.
Got get(const std::string& url, const char* userpwd = "robot:secret", long timeoutMs = 30000,
        bool follow = false, CURL* reuse = nullptr) {
  // The initialisation of a local static runs once even when several threads enter together, as
  // they do in the hanging test.
  static const bool init = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
  (void)init;
  // A reused handle keeps its options as well as its connection, so each option below is set again
  // on every call. The write target matters most, because it points into the Got of the current
  // call.
  CURL* h = reuse ? reuse : curl_easy_init();
  Got g;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its time-outs, which does not go with calls from several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &g.body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(h, CURLOPT_USERPWD, userpwd);
  // An HTTP error status still gives CURLE_OK here; only a transfer that itself fails gives
  // another code. Tests therefore check code and status separately.
  g.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &g.status);
  char* s = nullptr;
  // The string belongs to the handle, so it is copied before the cleanup below. It can be null
  // even on success, when the answer names no type.
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &s) == CURLE_OK && s) g.contentType = s;
  s = nullptr;
  // libcurl reports here the address it would have gone to next, so it is filled for a redirect
  // that was not followed.
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &s) == CURLE_OK && s) g.location = s;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &g.newConnections);
  if (!reuse) curl_easy_cleanup(h);
  return g;
}

// Sends raw bytes on a fresh connection and reads until the server closes it.
std::string rawExchange(uint16_t port, const std::string& bytes, bool halfClose = false) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(bytes));
  // Ends only the sending side: the server sees the end of input while its reply, if there is one,
  // can still be read.
  if (halfClose) s.shutdown(asio::ip::tcp::socket::shutdown_send);
  std::string out;
  boost::system::error_code ec;
  // Reads until an error, and the server's close is one. Passing `ec` keeps that from throwing,
  // and the bytes read so far stay in `out`. There is no time-out, so each request sent this way
  // must lead the server to close the connection.
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

FakeResponse answer(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A fatal assertion cannot be used in a function that returns a value, so a parse failure is
// recorded here and a default Value goes back to the caller.
json::Value parseJson(const std::string& body) {
  auto v = json::parse(body);
  EXPECT_TRUE(v) << body;
  return v ? *v : json::Value{};
}

}  // namespace

TEST(FakeOrvalis, ChecksBasicCredentials) {
  FakeOrvalis::Options opt;
  opt.user = "ops";
  opt.password = "pa:ss";  // a ':' belongs to the password
  FakeOrvalis fake(opt);
  std::string url = fake.baseUrl() + "/queue/jsonEditorApi.do";
  struct Case {
    const char* userpwd;
    // libcurl splits at the first ':', so the first case sends user "ops" and password "pa:ss".
    // The checks after the loop use indexes 0 and 4, so the order of the cases matters.
    long status;
  } cases[] = {{"ops:pa:ss", 200}, {"ops:pa", 401}, {"robot:secret", 401}, {"", 401}, {nullptr, 401}};
  for (const auto& c : cases) {
    Got g = get(url, c.userpwd);
    ASSERT_EQ(g.code, CURLE_OK) << (c.userpwd ? c.userpwd : "(none)");
    EXPECT_EQ(g.status, c.status) << (c.userpwd ? c.userpwd : "(none)");
    if (c.status == 401) {
      EXPECT_EQ(g.body, "Unauthorized");
    }
  }
  auto reqs = fake.requests();
  // Refused requests are recorded too. The check is fatal because fixed indexes are read below.
  ASSERT_EQ(reqs.size(), std::size(cases));
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/queue/jsonEditorApi.do");
  EXPECT_EQ(reqs[0].headers["authorization"], "Basic b3BzOnBhOnNz");  // base64("ops:pa:ss")
  EXPECT_EQ(reqs[4].headers.count("authorization"), 0u);
}

TEST(FakeOrvalis, QueueEditorUnderTheBasePath) {
  FakeOrvalis::Options opt;
  // Given with a trailing slash, which baseUrl() must drop so that paths can be appended to it.
  opt.basePath = "/ov/";
  FakeOrvalis fake(opt);
  ASSERT_EQ(fake.baseUrl(), "http://127.0.0.1:" + std::to_string(fake.port()) + "/ov");

  Got g = get(fake.baseUrl() + "/queue/jsonEditorApi.do");
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(g.contentType, "application/json");
  json::Value rows = parseJson(g.body);
  ASSERT_TRUE(rows.isArray());
  ASSERT_EQ(rows.items.size(), FakeOrvalis::defaultQueueRows().size());
  const json::Value& last = rows.items.back();
  ASSERT_TRUE(last.find("nome_coda") && last.find("composizione_coda"));
  EXPECT_EQ(last.find("nome_coda")->text, "All");
  EXPECT_EQ(last.find("composizione_coda")->text, "*");
  EXPECT_EQ(rows.items[0].find("composizione_coda")->text, "300|301");

  // Texts are escaped the way the client's own writer does it.
  fake.setQueueRows({{{"nome_coda", "R&D <1>"}, {"composizione_coda", "7"}}, Row{}});
  // Keys come out sorted, whatever order the row was written in, and an empty row becomes {}.
  EXPECT_EQ(get(fake.baseUrl() + "/queue/jsonEditorApi.do").body,
            R"([{"composizione_coda":"7","nome_coda":"R\u0026D \u003c1\u003e"},{}])");

  std::string root = "http://127.0.0.1:" + std::to_string(fake.port());
  // "/ovx" begins with the base path's letters but is not under it, so a bare prefix comparison
  // would wrongly accept it. The last path ends in a known page name under an unknown directory.
  for (const std::string& path : {root + "/queue/jsonEditorApi.do", root + "/ovx/queue/jsonEditorApi.do",
                                  fake.baseUrl() + "/nope", fake.baseUrl() + "/other/jsonEditorApi.do"})
    EXPECT_EQ(get(path).status, 404) << path;
}

TEST(FakeOrvalis, StatsAnswerFollowsTheQuery) {
  struct Call {
    std::string block;
    std::vector<std::string> queues;
    std::string from, to;
  };
  // blockRows runs while the test thread is blocked in get(), so on another thread; the lock
  // guards `calls`. Both are declared before the server, so they outlive it.
  std::mutex mu;
  std::vector<Call> calls;
  FakeOrvalis::Options opt;
  opt.blockRows = [&](const std::string& block, const std::vector<std::string>& queues,
                      const std::string& from, const std::string& to) {
    // Thrown before anything is recorded. The last request of this test expects the message as the
    // body of a 500.
    if (block == "Broken") throw std::runtime_error("no such block");
    std::lock_guard lk(mu);
    calls.push_back({block, queues, from, to});
    return std::vector<Row>{{{"B", block}, {"A", "x"}}};
  };
  FakeOrvalis fake(opt);

  Got g = get(fake.baseUrl() +
              "/OvStats/jsonStatsApi.do?block=Two.B&block=One.A&block=Two.B&from=2024-01-01.00%3A00%3A00&"
              "jsonFormat=simple&queues=100%7C200+1&to=2024-01-31.23%3A59%3A59");
  ASSERT_EQ(g.status, 200);
  // Blocks in request order, a repeated one answered once.
  EXPECT_EQ(
      g.body,
      R"js({"result":{"Status":"OK","Description":"","Time elapsed (ms)":12,"OV Version":"fake-1.0"},)js"
      R"js("Two.B":[{"A":"x","B":"Two.B"}],"One.A":[{"A":"x","B":"One.A"}]})js");
  {
    // The lock must end with this block: the next request's callback takes the same mutex, and
    // get() would wait on it until its time-out.
    std::lock_guard lk(mu);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].block, "Two.B");
    // "100%7C200+1" decodes to "100|200 1": '+' becomes a space and '|' separates the queues.
    EXPECT_EQ(calls[0].queues, (std::vector<std::string>{"100", "200 1"}));
    EXPECT_EQ(calls[0].from, "2024-01-01.00:00:00");
    EXPECT_EQ(calls[0].to, "2024-01-31.23:59:59");
    calls.clear();
  }

  // The real-time page takes no period, even when one is sent.
  g = get(fake.baseUrl() + "/OvRealtime/jsonStatsApi.do?block=Rt.X&from=2024-01-01.00%3A00%3A00&queues=");
  ASSERT_EQ(g.status, 200);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(calls.size(), 1u);
    // An empty `queues=` gives an empty list, not a list holding one empty string.
    EXPECT_TRUE(calls[0].queues.empty());
    EXPECT_EQ(calls[0].from, "");
  }

  // No block asked: the envelope alone. Malformed escapes are taken literally.
  g = get(fake.baseUrl() + "/OvStats/jsonStatsApi.do?queues=1&&=&block=%ZZ&block=%");
  ASSERT_EQ(g.status, 200);
  json::Value v = parseJson(g.body);
  // "result" plus the two odd block names; the empty pairs and the bare '=' add nothing.
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[1].key, "%ZZ");
  EXPECT_EQ(v.members[2].key, "%");

  g = get(fake.baseUrl() + "/OvStats/jsonStatsApi.do?block=Broken");
  EXPECT_EQ(g.status, 500);
  EXPECT_EQ(g.body, "no such block");
}

TEST(FakeOrvalis, DefaultSampleRowsAreStableStrings) {
  FakeOrvalis fake;
  std::string url = fake.baseUrl() +
                    "/OvStats/jsonStatsApi.do?block=OkDO.AgentsOnQueue&block=AgentsDO.AgentAvail"
                    "&from=2024-01-01.00%3A00%3A00&queues=100%7C200&to=2024-01-02.00%3A00%3A00";
  Got first = get(url);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(get(url).body, first.body);
  json::Value v = parseJson(first.body);
  ASSERT_EQ(v.members.size(), 3u);
  // Starts at 1 because member 0 is the "result" envelope, not a block of rows.
  for (size_t i = 1; i < v.members.size(); ++i) {
    const json::Value& block = v.members[i].value;
    ASSERT_TRUE(block.isArray());
    EXPECT_GE(block.items.size(), 2u);
    EXPECT_LE(block.items.size(), 3u);
    for (const json::Value& row : block.items) {
      ASSERT_TRUE(row.isObject());
      for (const auto& m : row.members) EXPECT_TRUE(m.value.isString()) << m.key;
      EXPECT_EQ(row.find("Period")->text, "2024-01-01.00:00:00 - 2024-01-02.00:00:00");
    }
  }
}

TEST(FakeOrvalis, ScriptedAnswers) {
  FakeOrvalis fake;
  std::string base = fake.baseUrl();
  FakeResponse busy = answer(503, "busy");
  busy.contentType = "text/html";
  fake.script("/queue/jsonEditorApi.do", busy);
  FakeResponse slow = answer(200, "[]");
  slow.delayMs = 200;
  fake.script("/slow", slow);
  // The client is told of 100 bytes but gets 10 before the close, which libcurl reports as a
  // partial file while keeping what arrived.
  FakeResponse cut = answer(200, std::string(100, 'x'));
  cut.cutAfterBytes = 10;
  fake.script("/cut", cut);
  // No status is set: a redirect target alone must give 302, while the 307 set explicitly below
  // must be kept.
  FakeResponse old;
  old.redirectTo = base + "/OvStats/jsonStatsApi.do";
  fake.script("/old", old);
  FakeResponse moved = answer(307, "");
  // Never contacted, since the request for it does not follow redirects.
  moved.redirectTo = "http://127.0.0.1:1/elsewhere";
  fake.script("/moved", moved);

  // A scripted path answers whatever the credentials.
  Got g = get(base + "/queue/jsonEditorApi.do", nullptr);
  EXPECT_EQ(g.status, 503);
  EXPECT_EQ(g.body, "busy");
  EXPECT_EQ(g.contentType, "text/html");

  auto t0 = std::chrono::steady_clock::now();
  g = get(base + "/slow");
  EXPECT_EQ(g.body, "[]");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));

  g = get(base + "/cut");
  EXPECT_EQ(g.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(g.body, std::string(10, 'x'));

  g = get(base + "/old");
  EXPECT_EQ(g.status, 302);
  EXPECT_EQ(g.location, base + "/OvStats/jsonStatsApi.do");
  // libcurl sends the credentials again after a redirect to the same host and port, so the stats
  // page accepts the second request.
  g = get(base + "/old", "robot:secret", 30000, true);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(parseJson(g.body).find("result")->find("Status")->text, "OK");
  g = get(base + "/moved");
  EXPECT_EQ(g.status, 307);
  EXPECT_EQ(g.location, "http://127.0.0.1:1/elsewhere");

  fake.clearScripts();
  EXPECT_EQ(get(base + "/queue/jsonEditorApi.do").status, 200);
  // This path existed only as a script, whereas the queue page falls back to its built-in answer.
  EXPECT_EQ(get(base + "/old").status, 404);

  // A bad status is refused when it is scripted, not when a request arrives.
  EXPECT_THROW(fake.script("/x", answer(42, "")), std::invalid_argument);
}

TEST(FakeOrvalis, ScriptsCanRequireCredentials) {
  FakeOrvalis::Options opt;
  opt.scriptsNeedAuth = true;
  FakeOrvalis fake(opt);
  // A 500 cannot be mistaken for the built-in page's 200, so it shows that the script answered.
  fake.script("/queue/jsonEditorApi.do", answer(500, ""));
  EXPECT_EQ(get(fake.baseUrl() + "/queue/jsonEditorApi.do", "robot:bad").status, 401);
  EXPECT_EQ(get(fake.baseUrl() + "/queue/jsonEditorApi.do").status, 500);
}

TEST(FakeOrvalis, HangingAnswerBlocksNobodyAndEndsWithTheServer) {
  // Held by pointer so that the server can be destroyed in mid-test, while the waiter's request is
  // still open.
  auto fake = std::make_unique<FakeOrvalis>();
  std::string base = fake->baseUrl();
  FakeResponse hang;
  hang.neverAnswer = true;
  fake->script("/hang", hang);

  // Written by the waiter thread, so it may be read only after the join.
  Got hung;
  std::thread waiter([&] { hung = get(base + "/hang", "robot:secret", 60000); });
  // The clients start once the hanging request has arrived; it is also the 1 in the request count
  // below.
  EXPECT_TRUE(fake->waitForRequests(1, std::chrono::seconds(10)));

  // Many keep-alive clients at once while one request hangs.
  constexpr int kClients = 8, kEach = 25;
  std::atomic<int> ok{0}, connections{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      // Each thread has its own handle, as libcurl forbids sharing one between threads at the same
      // time. It keeps one connection open across the 25 calls.
      CURL* h = curl_easy_init();
      for (int j = 0; j < kEach; ++j) {
        Got g =
            get(base + "/OvRealtime/jsonStatsApi.do?block=Rt.X&queues=1", "robot:secret", 30000, false, h);
        if (g.code == CURLE_OK && g.status == 200) ++ok;
        // Adds 1 for a client's first call and 0 for the later ones, hence 8 in all.
        connections += static_cast<int>(g.newConnections);
      }
      curl_easy_cleanup(h);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, kClients * kEach);
  EXPECT_EQ(connections, kClients);  // one connection per client, reused
  EXPECT_EQ(fake->requestCount(), 1u + kClients * kEach);

  EXPECT_EQ(get(base + "/hang", "robot:secret", 300).code, CURLE_OPERATION_TIMEDOUT);

  // Stopping the server closes the hanging connection: the client sees an
  // empty reply instead of waiting for its own time-out.
  fake.reset();
  waiter.join();
  EXPECT_EQ(hung.code, CURLE_GOT_NOTHING);
}

TEST(FakeOrvalis, OddRequestsAreRefusedAndServingGoesOn) {
  FakeOrvalis fake;
  // Added to the cases that must get past the credentials check to reach the answer they expect.
  const std::string auth = "Authorization: Basic cm9ib3Q6c2VjcmV0\r\n";
  struct Case {
    std::string bytes;
    std::string replyStart;  // empty: the connection closes without an answer
    bool halfClose = false;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"GET /queue/jsonEditorApi.do HTTP/9.9\r\n\r\n", "HTTP/1.1 400"},
      {"POST /queue/jsonEditorApi.do HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n", "HTTP/1.1 413"},
      {"POST /queue/jsonEditorApi.do HTTP/1.1\r\nConnection: close\r\n" + auth +
           "Content-Length: 2\r\n\r\n{}",
       "HTTP/1.1 405"},
      {"GET /queue/jsonEditorApi.do HTTP/1.1\r\nHost: x\r\n", "", true},
      {"GET /queue/jsonEditorApi.do HTTP/1.0\r\n" + auth + "\r\n", "HTTP/1.0 200"},
  };
  for (const auto& c : cases) {
    // Returns only when the server closes, which is why the POST with a body asks for "Connection:
    // close" and the last case uses HTTP/1.0.
    std::string reply = rawExchange(fake.port(), c.bytes, c.halfClose);
    EXPECT_EQ(reply.substr(0, c.replyStart.size()), c.replyStart) << c.bytes;
    // With an empty expected start the comparison above holds for any reply, so silence is checked
    // separately.
    if (c.replyStart.empty()) {
      EXPECT_EQ(reply, "") << c.bytes;
    }
  }
  EXPECT_EQ(get(fake.baseUrl() + "/queue/jsonEditorApi.do").status, 200);
}

TEST(FakeOrvalis, ProgramAnnouncesItsAddress) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // Port 0 lets the system choose a free port, so the announced line is the only way to learn
    // the address.
    execl(FAKE_ORVALIS_BIN, "fake-orvalis", "--port", "0", "--user", "u", "--password", "p", nullptr);
    // Reached only if execl fails. _exit skips the exit handlers and buffered output copied from
    // the parent, and keeps the child from running on into the tests.
    _exit(127);
  }
  // While the parent held this end open, fgets would never see end of file if the child died
  // without printing.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[256] = {};
  // A failure is only remembered here and checked at the very end, so that the child is always
  // stopped and reaped first.
  bool got = fgets(line, sizeof line, f) != nullptr;
  std::string text = line;
  if (got) {
    const std::string announce = "fake-orvalis listening on ";
    EXPECT_EQ(text.substr(0, announce.size() + 17), announce + "http://127.0.0.1:") << text;
    std::string url = text.substr(announce.size());
    if (!url.empty() && url.back() == '\n') url.pop_back();
    EXPECT_EQ(get(url + "/queue/jsonEditorApi.do", "u:p").status, 200);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // Also closes the pipe's read end, which fdopen took over.
  fclose(f);
  EXPECT_TRUE(got);
}
