// The HTTP transport as an OAuth resource server, with an authenticator of
// the test's own: the answers to each verdict, the metadata document, the
// caller each handler sees, sessions kept to their user, and verdicts that
// come late from another thread.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "mcp/http/authenticator.hpp"
#include "mcp/http/server.hpp"
#include "mcp/server.hpp"
#include "support/http_client.hpp"

namespace {

using namespace kestrova;
using namespace kestrova::mcp;
using namespace kestrova::support;
using namespace std::chrono_literals;
using Kind = http::AuthVerdict::Kind;

// The result is shared and const, so one caller can be handed across threads without a lock.
model::CallerRef oauthUser(std::string name) {
  return std::make_shared<const model::Caller>(
      model::Caller{std::move(name), {"sales"}, model::AuthMethod::OAuth});
}

// Decides on the whole Authorization value: "Bearer alice" and "Bearer bob"
// are admitted, the other words name a verdict. "Bearer slow" is admitted
// as alice from another thread a little later; "Bearer held" waits for the
// test to answer.
class FakeAuthenticator : public http::Authenticator {
 public:
  // Joins the "Bearer slow" threads, since destroying a std::thread that is still joinable ends
  // the program.
  ~FakeAuthenticator() override {
    for (auto& t : threads_) t.join();
  }
  void check(const std::vector<std::string_view>& values,
             std::function<void(http::AuthVerdict)> done) override {
    // Only the first value is looked at. A request with two Authorization headers is expected
    // never to get here, which EachVerdictsAnswer checks through checks().
    std::string v = values.empty() ? std::string() : std::string(values.front());
    {
      std::lock_guard lock(mu_);
      ++checks_;
      // Keeps the callback and returns without a verdict, so the request stays pending until the
      // test calls what takeHeld() gave it. There is room for one: a second held check would
      // replace the first.
      if (v == "Bearer held") {
        held_ = std::move(done);
        cv_.notify_all();
        return;
      }
      if (v == "Bearer slow") {
        // The callback moves into the thread and is called there after 30 ms, when check() has
        // long returned, so the server gets its verdict on a thread that is not its own.
        threads_.emplace_back([done = std::move(done)] {
          std::this_thread::sleep_for(30ms);
          done({Kind::Admitted, oauthUser("alice"), {}});
        });
        return;
      }
    }
    // From here on the verdict is given inside check() itself. The lock's block has ended by now,
    // so done, which runs the server's code, is not called with mu_ held.
    if (values.empty()) return done({Kind::NoToken, nullptr, {}});
    // Cuts the 7 characters of "Bearer ", so "Bearer alice" gives the user "alice".
    if (v == "Bearer alice" || v == "Bearer bob") return done({Kind::Admitted, oauthUser(v.substr(7)), {}});
    if (v == "Bearer narrow")
      return done({Kind::InsufficientScope, oauthUser("carol"), "insufficient scope"});
    if (v == "Bearer early") return done({Kind::Unavailable, nullptr, "keys not loaded"});
    // Whatever matched nothing above ends here, such as "Bearer bad".
    done({Kind::InvalidToken, nullptr, "bad signature"});
  }
  int checks() {
    std::lock_guard lock(mu_);
    return checks_;
  }
  // The held check's answer, once a request asked for it.
  std::function<void(http::AuthVerdict)> takeHeld() {
    std::unique_lock lock(mu_);
    // Gives an empty function after 10 s without a held check; callers assert on it before they
    // call it.
    if (!cv_.wait_for(lock, 10s, [&] { return held_ != nullptr; })) return nullptr;
    // Leaves held_ empty, so the next takeHeld() waits for a new request instead of returning the
    // old callback.
    return std::exchange(held_, nullptr);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int checks_ = 0;
  std::function<void(http::AuthVerdict)> held_;
  std::vector<std::thread> threads_;
};

// Holds strings of its own, so an entry can be read after the refusal it was copied from is gone.
struct SeenRefusal {
  std::string reason;
  unsigned status;
  std::string user;
  std::string detail, verb, path, sessionId;
};

class RefusalLog : public http::RefusalObserver {
 public:
  // Runs on the server's side while the test thread reads the log, hence the lock. A refusal
  // without a caller is logged with an empty user.
  void refused(const http::Refusal& r) override {
    std::lock_guard lock(mu_);
    seen_.push_back({std::string(http::refusalReasonName(r.reason)), r.status, r.caller ? r.caller->user : "",
                     std::string(r.detail), std::string(r.verb), std::string(r.path),
                     std::string(r.sessionId)});
  }
  // Empties the log as it reads it, so each call returns just the refusals since the one before.
  std::vector<SeenRefusal> take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  std::vector<SeenRefusal> seen_;
};

const std::string metadataUrl = "https://mcp.example/.well-known/oauth-protected-resource/mcp";
// Compared byte for byte with the served document, so the order of the members and the lack of
// spaces matter.
const std::string metadataBody =
    R"({"resource":"https://mcp.example/mcp","authorization_servers":["https://as.example"],)"
    R"("scopes_supported":["mcp:read","mcp:call"],"bearer_methods_supported":["header"]})";

// The scopes given here go beside the document, not into it: metadata({}) still carries a body
// that names both scopes. EachVerdictsAnswer uses this to get challenges without a scope.
http::ResourceMetadata metadata(std::vector<std::string> scopes = {"mcp:read", "mcp:call"}) {
  return {{"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource"},
          metadataBody,
          metadataUrl,
          std::move(scopes)};
}

// A server whose "whoami" tool answers with its caller's user and whose
// "count" tool counts its calls.
class AuthServer {
 public:
  // Starts the server on its own thread and returns once the port is known, so a test can connect
  // as soon as the object exists.
  explicit AuthServer(http::AccessPolicy access, std::chrono::nanoseconds headerTimeout = 0s)
      : server_(Implementation{"kestrova-mcp", "test"}, ServerOptions{}) {
    const std::string schema = R"({"type":"object"})";
    auto who = server_.addTool(
        {"whoami", "", "Names its caller.", schema, ""},
        [](std::stop_token, const CallToolRequest& req) -> base::Expected<CallToolResult, RpcError> {
          return textResult(req.caller->user);
        });
    auto count = server_.addTool(
        {"count", "", "Counts its calls.", schema, ""},
        [this](std::stop_token, const CallToolRequest&) -> base::Expected<CallToolResult, RpcError> {
          ++calls;
          return textResult("counted");
        });
    EXPECT_TRUE(who && count);
    std::promise<uint16_t> listening;
    auto ready = listening.get_future();
    // Started in the constructor's body, when all members are initialized, including result_,
    // which is declared after thread_. The lambda is mutable because it moves access out and sets
    // the promise it owns.
    thread_ =
        std::thread([this, access = std::move(access), headerTimeout, p = std::move(listening)]() mutable {
          http::ServeOptions o;
          // The reference is to the promise inside the running lambda, which lives for as long as
          // serve() does.
          o.onListening = [&p](uint16_t port) { p.set_value(port); };
          o.stop = stop_.get_token();
          o.access = std::move(access);
          o.refusals = refusals;
          o.headerTimeout = headerTimeout;
          // Counts closed connections over the server's whole life; waitClosed() waits on this
          // count.
          o.onConnectionClosed = [this] {
            std::lock_guard lock(mu_);
            ++closed_;
            cv_.notify_all();
          };
          result_ = http::serve(server_, "127.0.0.1:0", std::move(o));
          if (!result_) p.set_value(0);
        });
    port = ready.get();
  }
  // The order matters: the stop request makes serve() return, and the join makes its write to
  // result_ visible before the check reads it. Every test thereby also checks that the server
  // ended without an error.
  ~AuthServer() {
    stop_.request_stop();
    thread_.join();
    EXPECT_TRUE(result_) << result_.error().message;
  }
  // n is a total since the server started, not a number of further closes: LateVerdicts waits for
  // 1, then 2, then 3. Returns false after 10 s.
  bool waitClosed(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return closed_ >= n; });
  }

  std::shared_ptr<RefusalLog> refusals = std::make_shared<RefusalLog>();
  // Atomic because the handler adds to it on the server's side while the test thread reads it.
  std::atomic<int> calls{0};
  uint16_t port = 0;

 private:
  Server server_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t closed_ = 0;
  std::stop_source stop_;
  std::thread thread_;
  base::Expected<void> result_;
};

// Leaves the policy's shared token unset; SharedTokenRefusalsAreTold covers that way of admitting
// callers.
http::AccessPolicy guarded(std::shared_ptr<http::Authenticator> a, http::ResourceMetadata md = metadata()) {
  http::AccessPolicy p;
  p.authenticator = std::move(a);
  p.resourceMetadata = std::move(md);
  return p;
}

Headers bearer(std::string_view who) { return {{"Authorization", base::cat("Bearer ", who)}}; }

// What a whole exchange on a fresh connection sent back: the request is sent
// raw, so that it may repeat a header.
std::string rawExchange(uint16_t port, const std::string& request) {
  int fd = connectTo(port);
  EXPECT_GE(fd, 0);
  // MSG_NOSIGNAL turns a write to a connection the server has closed into an error instead of a
  // SIGPIPE that would kill the test program.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Reads until the server closes, so the request has to carry "Connection: close"; otherwise this
  // would wait for up to 10 s. No result becomes an empty string, which fails the caller's checks.
  auto got = readToClose(fd, 10s);
  ::close(fd);
  return got.value_or("");
}

// A tools/call of the stateless revision, which needs no session.
Response callStateless(Client& c, std::string_view tool, Headers extra = {},
                       const std::string& target = "/mcp") {
  // The headers repeat what the body says: the version matches the one in _meta, and the method
  // and tool name match the call. Change them together. The caller's own headers, such as
  // bearer(), follow these.
  extra.insert(extra.begin(), {{"Mcp-Protocol-Version", "2026-07-28"},
                               {"Mcp-Method", "tools/call"},
                               {"Mcp-Name", std::string(tool)}});
  return c.send(
      "POST",
      base::cat(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":")", tool,
                R"(","arguments":{},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)",
                R"("io.modelcontextprotocol/clientCapabilities":{}}}})"),
      "", extra, target);
}

// Takes the first content item's text from either form of answer, a JSON body or an event stream.
// When the expected shape is missing it returns the raw body or event, so a failed comparison
// shows what the server sent.
std::string textOf(const Response& r) {
  if (r.header("Content-Type") == "application/json") {
    auto v = parsed(r.body);
    const json::Value* result = v.find("result");
    const json::Value* content = result ? result->find("content") : nullptr;
    if (!content || !content->isArray() || content->items.empty()) return r.body;
    const json::Value* text = content->items.front().find("text");
    return text ? text->text : r.body;
  }
  auto ev = events(r.body);
  if (ev.empty()) return r.body;
  // The last event is the one taken to hold the result; earlier ones are passed over.
  auto v = parsed(ev.back());
  const json::Value* result = v.find("result");
  const json::Value* content = result ? result->find("content") : nullptr;
  if (!content || !content->isArray() || content->items.empty()) return ev.back();
  const json::Value* text = content->items.front().find("text");
  return text ? text->text : ev.back();
}

TEST(HttpAuth, EachVerdictsAnswer) {
  auto auth = std::make_shared<FakeAuthenticator>();
  AuthServer srv(guarded(auth));
  // The whole challenge is compared, so the order of its parameters counts: metadata comes before
  // scope for a missing or invalid token, and after it for an insufficient scope.
  const std::string scope = "scope=\"mcp:read mcp:call\"";
  const std::string md = "resource_metadata=\"" + metadataUrl + "\"";
  struct Case {
    const char* name;
    Headers headers;
    std::string target;
    unsigned status;
    std::string challenge;  // WWW-Authenticate; empty: none
    std::string body;
    std::string refusal;  // the reason told; empty: none
    std::string refusedUser;
  } cases[] = {
      {"no token", {}, "/mcp", 401, "Bearer " + md + ", " + scope, "Unauthorized\n", "missing_token", ""},
      {"a token in the query is not read",
       {},
       "/mcp?access_token=alice",
       401,
       "Bearer " + md + ", " + scope,
       "Unauthorized\n",
       "missing_token",
       ""},
      {"an invalid token", bearer("bad"), "/mcp", 401, "Bearer error=\"invalid_token\", " + md + ", " + scope,
       "Unauthorized\n", "invalid_token", ""},
      {"a scope short", bearer("narrow"), "/mcp", 403,
       "Bearer error=\"insufficient_scope\", " + scope + ", " + md, "Forbidden: insufficient scope\n",
       "insufficient_scope", "carol"},
      {"keys not loaded", bearer("early"), "/mcp", 503, "",
       "Service Unavailable: access tokens cannot be checked yet\n", "auth_unavailable", ""},
      {"admitted", bearer("alice"), "/mcp", 200, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(srv.port);
    Response r = callStateless(cl, "count", c.headers, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("WWW-Authenticate"), c.challenge);
    // Only the 503 carries Retry-After, since it alone is a state that may pass without the client
    // changing its token.
    EXPECT_EQ(r.header("Retry-After"), c.status == 503 ? "5" : "");
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body);
    }
    // Nothing waits here, so the test relies on a refusal having been logged by the time its
    // answer arrives. Taking the log in each round also keeps one case's refusal out of the next.
    auto told = srv.refusals->take();
    if (c.refusal.empty()) {
      EXPECT_TRUE(told.empty());
      continue;
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].reason, c.refusal);
    EXPECT_EQ(told[0].status, c.status);
    EXPECT_EQ(told[0].user, c.refusedUser);
    EXPECT_EQ(told[0].verb, "POST");
    // The path is logged without its query: the target "/mcp?access_token=alice" is told as
    // "/mcp", which keeps the token out of the log.
    EXPECT_EQ(told[0].path, "/mcp");
  }
  // Only the admitted request reached a tool.
  EXPECT_EQ(srv.calls.load(), 1);

  // Two Authorization values are refused before the authenticator is asked.
  const int asked = auth->checks();
  std::string got =
      rawExchange(srv.port, base::cat("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:", srv.port,
                                      "\r\nAccept: application/json, text/event-stream\r\n"
                                      "Content-Type: application/json\r\nAuthorization: Bearer alice\r\n"
                                      "Authorization: Bearer bob\r\nConnection: close\r\nContent-Length: ",
                                      callTool(1, "count").size(), "\r\n\r\n", callTool(1, "count")));
  // rfind with position 0 can match only at the start, so this tests that the answer begins with
  // the status line.
  EXPECT_EQ(got.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << got;
  // The line breaks at both ends make this match the complete header line, with nothing after the
  // scope.
  EXPECT_NE(got.find("\r\nWWW-Authenticate: Bearer error=\"invalid_token\", " + md + ", " + scope + "\r\n"),
            std::string::npos)
      << got;
  EXPECT_EQ(auth->checks(), asked);
  EXPECT_EQ(srv.calls.load(), 1);
  auto told = srv.refusals->take();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].detail, "more than one Authorization header");

  // Without configured scopes the challenges name none.
  AuthServer bare(guarded(auth, metadata({})));
  Client cl(bare.port);
  EXPECT_EQ(cl.send("POST", callTool(1, "count")).header("WWW-Authenticate"), "Bearer " + md);
  EXPECT_EQ(cl.send("POST", callTool(1, "count"), "", bearer("bad")).header("WWW-Authenticate"),
            "Bearer error=\"invalid_token\", " + md);
  EXPECT_EQ(cl.send("POST", callTool(1, "count"), "", bearer("narrow")).header("WWW-Authenticate"),
            "Bearer error=\"insufficient_scope\", " + md);
}

TEST(HttpAuth, MetadataDocument) {
  auto auth = std::make_shared<FakeAuthenticator>();
  AuthServer srv(guarded(auth));
  Client c(srv.port);
  for (std::string path :
       {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource",
        "/.well-known/oauth-protected-resource?x=1"}) {
    SCOPED_TRACE(path);
    Response r = c.send("GET", "", "", {}, path);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, metadataBody);
    // The path answers to GET alone. A POST gets 405 and not 401, which shows that the document's
    // route is taken before any token is asked for.
    r = c.send("POST", "{}", "", {}, path);
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.header("Allow"), "GET");
  }
  // Served without asking who; other well-known paths are the endpoint's.
  EXPECT_EQ(auth->checks(), 0);
  // An unlisted path gets no document and falls under the endpoint's token rule, and this request
  // carries no token.
  EXPECT_EQ(c.send("GET", "", "", {}, "/.well-known/oauth-protected-resource/other").status, 401u);
  // The Host and Origin rules come first.
  EXPECT_EQ(c.send("GET", "", "", {{"Host", "evil.example"}}, "/.well-known/oauth-protected-resource").status,
            403u);
  EXPECT_EQ(
      c.send("GET", "", "", {{"Origin", "http://evil.example"}}, "/.well-known/oauth-protected-resource")
          .status,
      403u);
  // The three 405 answers and the two 403 answers for Host and Origin are thus not told to the
  // observer.
  EXPECT_TRUE(srv.refusals->take().size() == 1);  // the one 401
}

// The caller reaches the handler over a session and over the stateless
// revision, and a session answers only to the user who opened it.
TEST(HttpAuth, CallersAndTheirSessions) {
  auto auth = std::make_shared<FakeAuthenticator>();
  AuthServer srv(guarded(auth));
  Client c(srv.port);
  Response r = c.send("POST", initialize(1), "", bearer("alice"));
  ASSERT_EQ(r.status, 200u);
  const std::string sid = r.header("Mcp-Session-Id");
  const Headers v = {{"Mcp-Protocol-Version", "2025-06-18"}};
  // Builds the headers of a request within the session: the negotiated version and the token of
  // the given user.
  auto as = [&](std::string_view who) {
    Headers h = v;
    h.push_back({"Authorization", base::cat("Bearer ", who)});
    return h;
  };
  EXPECT_EQ(c.send("POST", initialized, sid, as("alice")).status, 202u);
  r = c.send("POST", callTool(2, "whoami"), sid, as("alice"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(textOf(r), "alice");

  // Bob is told the session does not exist, whatever he tries with it.
  for (const char* method : {"POST", "GET", "DELETE"}) {
    SCOPED_TRACE(method);
    Headers h = as("bob");
    // A GET here asks for the session's event stream, so it carries the matching Accept header and
    // is refused for its user, not for its form.
    if (std::string_view(method) == "GET") h.push_back({"Accept", "text/event-stream"});
    r = c.send(method, std::string_view(method) == "POST" ? callTool(3, "whoami") : "", sid, h);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "session not found\n");
  }
  // The session was left as it was.
  r = c.send("POST", callTool(4, "whoami"), sid, as("alice"));
  // DELETE was the last thing bob tried, so a 200 here shows that it did not end alice's session.
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(textOf(r), "alice");

  // Stateless requests name their caller each.
  for (const char* who : {"alice", "bob"}) {
    SCOPED_TRACE(who);
    // Both users go over the one connection that also carried the session, so the caller has to be
    // taken from each request and not remembered for the connection.
    r = callStateless(c, "whoami", bearer(who));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(textOf(r), who);
  }
}

// A verdict that comes later, from another thread, is served on the
// connection; one that comes after its client left, or after the wait for
// it passed, finds the connection closed and does no harm.
TEST(HttpAuth, LateVerdicts) {
  auto auth = std::make_shared<FakeAuthenticator>();
  // The 300 ms bound leaves ample room for the 30 ms of "Bearer slow", yet is short enough for the
  // last case to wait it out.
  AuthServer srv(guarded(auth), 300ms);
  {
    Client c(srv.port);
    // Repeating the request on one connection shows that it stays usable after a verdict from
    // another thread.
    for (int i = 0; i < 3; ++i) {
      Response r = callStateless(c, "whoami", bearer("slow"));
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(textOf(r), "alice");
    }
  }
  // The client closed at the end of its block. Waiting for that close here keeps the totals of the
  // later steps exact.
  ASSERT_TRUE(srv.waitClosed(1));

  // The client goes away while its token is being checked.
  {
    Client c(srv.port);
    c.write("POST", callTool(1, "count"), "", bearer("held"));
    // Returns once the server has asked for the verdict, so the socket is closed during the check
    // and not before the request was read.
    auto answer = auth->takeHeld();
    ASSERT_TRUE(answer);
    c.socket().close();
    std::thread([answer] { answer({Kind::Admitted, oauthUser("alice"), {}}); }).join();
  }
  ASSERT_TRUE(srv.waitClosed(2));

  // The head's wait bounds the wait for a verdict.
  int fd = connectTo(srv.port);
  ASSERT_GE(fd, 0);
  // The request is complete, with its 2 bytes of body, so the verdict is the only thing the server
  // still lacks when the time runs out.
  const std::string req =
      base::cat("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:", srv.port,
                "\r\nAccept: application/json, text/event-stream\r\nAuthorization: Bearer held\r\n"
                "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  auto answer = auth->takeHeld();
  ASSERT_TRUE(answer);
  auto got = readToClose(fd, 10s);
  ::close(fd);
  // A value means the server closed the connection within the 10 s; the next check then shows that
  // it sent nothing first.
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");  // closed without an answer
  std::thread([answer] { answer({Kind::Admitted, oauthUser("alice"), {}}); }).join();
  // Drops the test's copy of the callback, and whatever it holds on to, before the third close is
  // awaited. In the case above the end of the block does the same.
  answer = nullptr;
  ASSERT_TRUE(srv.waitClosed(3));

  // The server serves on.
  Client c(srv.port);
  EXPECT_EQ(textOf(callStateless(c, "whoami", bearer("bob"))), "bob");
}

// The shared token's refusals are told too; their answers are those the wire
// test pins.
TEST(HttpAuth, SharedTokenRefusalsAreTold) {
  // Only the shared token is set, with no authenticator, so the refusals below come from the
  // server's own comparison.
  http::AccessPolicy p;
  p.token = "s3cret";
  AuthServer srv(p);
  Client c(srv.port);
  EXPECT_EQ(c.send("POST", callTool(1, "count")).status, 401u);
  EXPECT_EQ(c.send("POST", callTool(1, "count"), "", bearer("guess")).status, 401u);
  EXPECT_EQ(c.send("POST", callTool(1, "count"), "", bearer("s3cret")).status, 200u);
  auto told = srv.refusals->take();
  // The admitted third request adds no entry, and the two refusals are logged in the order they
  // were sent.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].reason, "missing_token");
  EXPECT_EQ(told[1].reason, "invalid_token");
  EXPECT_EQ(told[1].status, 401u);
  // A wrong shared token is told with no detail, unlike the authenticator's verdicts, which can
  // bring their own text such as "bad signature".
  EXPECT_EQ(told[1].detail, "");
}

}  // namespace
