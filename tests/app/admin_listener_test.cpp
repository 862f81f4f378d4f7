// The admin listener on a thread of its own: routing, methods, the token,
// answers that come later from another thread (or after the listener is
// gone), and the bounds on what a client may hold open.

#include "app/admin_listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/http_client.hpp"

namespace {

using namespace kestrova;
using namespace kestrova::support;
using namespace std::chrono_literals;
using app::AdminAnswer;
using app::AdminOptions;
using app::AdminRespond;
using app::AdminThread;
using Clock = std::chrono::steady_clock;

std::unique_ptr<AdminThread> startAdmin(AdminOptions opts) {
  auto t = AdminThread::start("127.0.0.1:0", std::move(opts));
  EXPECT_TRUE(t) << (t ? "" : t.error().message);
  return t ? std::move(*t) : nullptr;
}

AdminOptions basicRoutes() {
  AdminOptions o;
  o.routes["/a"] = [](AdminRespond r) { r({200, "alpha\n"}); };
  o.routes["/b"] = [](AdminRespond r) { r({503, "beta down\n", "text/x-test"}); };
  return o;
}

TEST(AdminListener, RoutesMethodsAndToken) {
  struct Case {
    const char* name;
    std::string token;  // the listener's
    std::string method, target;
    Headers extra;
    unsigned status;
    std::string body;
    std::string header, value;  // one header the answer must carry
  } cases[] = {
      {"listed path", "", "GET", "/a", {}, 200, "alpha\n", "Content-Type", "text/plain; charset=utf-8"},
      {"handler's status and type", "", "GET", "/b", {}, 503, "beta down\n", "Content-Type", "text/x-test"},
      {"query ignored", "", "GET", "/a?x=1&y", {}, 200, "alpha\n", "", ""},
      {"HEAD: the head alone", "", "HEAD", "/a", {}, 200, "", "Content-Length", "6"},
      {"unlisted path", "", "GET", "/mcp", {}, 404, "not found\n", "", ""},
      {"path is exact", "", "GET", "/a/", {}, 404, "not found\n", "", ""},
      {"other method", "", "DELETE", "/a", {}, 405, "method not allowed\n", "Allow", "GET, HEAD"},
      {"other method, unlisted path", "", "PUT", "/x", {}, 404, "not found\n", "", ""},
      {"no Host needed", "", "GET", "/a", {{"Host", drop}}, 200, "alpha\n", "", ""},
      {"any Host", "", "GET", "/a", {{"Host", "probe.example:1"}}, 200, "alpha\n", "", ""},
      {"token missing", "s3cr3t", "GET", "/a", {}, 401, "unauthorized\n", "WWW-Authenticate", "Bearer"},
      {"token wrong",
       "s3cr3t",
       "GET",
       "/a",
       {{"Authorization", "Bearer s3cr3"}},
       401,
       "unauthorized\n",
       "",
       ""},
      {"token as Basic",
       "s3cr3t",
       "GET",
       "/a",
       {{"Authorization", "Basic s3cr3t"}},
       401,
       "unauthorized\n",
       "",
       ""},
      {"token before 404", "s3cr3t", "GET", "/nope", {}, 401, "unauthorized\n", "", ""},
      {"token before 405", "s3cr3t", "POST", "/a", {}, 401, "unauthorized\n", "", ""},
      {"token right", "s3cr3t", "GET", "/a", {{"Authorization", "Bearer s3cr3t"}}, 200, "alpha\n", "", ""},
      {"scheme in any case",
       "s3cr3t",
       "GET",
       "/a",
       {{"Authorization", "bEaReR s3cr3t"}},
       200,
       "alpha\n",
       "",
       ""},
  };
  std::unique_ptr<AdminThread> open, guarded;
  {
    open = startAdmin(basicRoutes());
    AdminOptions g = basicRoutes();
    g.token = "s3cr3t";
    guarded = startAdmin(std::move(g));
  }
  ASSERT_TRUE(open && guarded);
  // One connection each: every answer but the last leaves it open.
  Client plain(open->port()), withToken(guarded->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client& client = c.token.empty() ? plain : withToken;
    client.write(c.method, "", {}, c.extra, c.target);
    Response r;
    if (c.method == "HEAD") {
      r = client.readHead();  // a HEAD answer has no body to wait for
    } else {
      r = client.read();
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (!c.header.empty()) {
      EXPECT_EQ(r.header(c.header), c.value);
    }
    EXPECT_EQ(r.header("Connection"), "");
    EXPECT_EQ(r.body.find("s3cr3t"), std::string::npos);
  }
}

// The raw bytes: a request the parser refuses, one with a body, and
// HTTP/1.0 all end their connection after the answer.
TEST(AdminListener, AnswersThatCloseTheConnection) {
  auto admin = startAdmin(basicRoutes());
  ASSERT_TRUE(admin);
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
  } cases[] = {
      {"malformed", "GET /a HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"body, not read", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 405"},
      {"chunked body",
       "GET /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"head too large", "GET /a HTTP/1.1\r\nX: " + std::string(20000, 'x') + "\r\n\r\n", "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(admin->port());
    ASSERT_GE(fd, 0);
    ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    auto got = readToClose(fd, 3000ms);
    ::close(fd);
    ASSERT_TRUE(got) << "still open";
    EXPECT_EQ(got->rfind(c.statusLine, 0), 0u) << *got;
    EXPECT_NE(got->find("Connection: close\r\n"), std::string::npos) << *got;
  }
}

// A handler that answers later from another thread; and one whose answer
// comes after the listener is gone, which must touch nothing.
TEST(AdminListener, AnswersLaterFromAnotherThread) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<AdminRespond> held;
  AdminOptions o;
  o.routes["/slow"] = [&](AdminRespond r) {
    std::lock_guard lock(mu);
    held.push_back(std::move(r));
    cv.notify_all();
  };
  auto waitHeld = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return held.size() >= n; });
  };
  auto admin = startAdmin(std::move(o));
  ASSERT_TRUE(admin);

  Client c(admin->port());
  c.write("GET", "", {}, {}, "/slow");
  ASSERT_TRUE(waitHeld(1));
  std::thread([r = held[0]] { r({202, "later\n"}); }).join();
  held[0]({500, "twice\n"});  // a second call is dropped
  Response r = c.read();
  EXPECT_EQ(r.status, 202u);
  EXPECT_EQ(r.body, "later\n");
  // The connection goes on after a late answer.
  c.write("GET", "", {}, {}, "/slow");
  ASSERT_TRUE(waitHeld(2));

  admin.reset();
  // The listener is gone, its connection closed without an answer.
  held[1]({200, "too late\n"});
  EXPECT_TRUE(readToClose(c.socket().native_handle(), 2000ms));
}

TEST(AdminListener, BoundsOnConnections) {
  AdminOptions o = basicRoutes();
  o.maxConnections = 2;
  o.headerTimeout = 300ms;
  auto admin = startAdmin(std::move(o));
  ASSERT_TRUE(admin);

  int a = connectTo(admin->port()), b = connectTo(admin->port());
  ::send(a, "G", 1, MSG_NOSIGNAL);
  // Both held (connections are accepted in the order they were made): a
  // third is closed unheard, even with a whole request in it.
  int third = connectTo(admin->port());
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(third, get.data(), get.size(), MSG_NOSIGNAL);
  auto refused = readToClose(third, 2000ms);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "");
  ::close(third);

  // Neither sent a whole head: both go after the time-out, a begun head too.
  const auto t0 = Clock::now();
  EXPECT_TRUE(readToClose(a, 2000ms));
  EXPECT_TRUE(readToClose(b, 2000ms));
  EXPECT_GE(Clock::now() - t0, 150ms);
  ::close(a);
  ::close(b);

  // Their places are free again.
  Client c(admin->port());
  EXPECT_EQ(c.send("GET", "", {}, {}, "/a").status, 200u);
  Client d(admin->port());
  EXPECT_EQ(d.send("GET", "", {}, {}, "/a").status, 200u);
}

TEST(AdminListener, AddressInUseFailsTheStart) {
  auto first = startAdmin(basicRoutes());
  ASSERT_TRUE(first);
  auto second = AdminThread::start(base::cat("127.0.0.1:", first->port()), basicRoutes());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            base::cat("listen tcp 127.0.0.1:", first->port(), ": bind: address already in use"));
  auto bad = AdminThread::start("127.0.0.1:99999", basicRoutes());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "listen tcp: address 127.0.0.1:99999: invalid port");
}

}  // namespace
