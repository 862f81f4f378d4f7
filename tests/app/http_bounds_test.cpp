// The KESTROVA_HTTP_* bounds reach the HTTP transport of the real binary:
// small figures in the environment, each seen at work from outside.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "app/http_server_process.hpp"
#include "support/http_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kestrova;
using namespace kestrova::support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HttpBoundsProcess, EnvironmentBoundsReachTheTransport) {
  const fs::path dir = fs::temp_directory_path() / base::cat("kestrova-http-bounds-", ::getpid());
  fs::create_directories(dir);
  const fs::path log = dir / "mcp.log";
  std::string first;
  {
    kestrova::testing::HttpServerProcess srv(
        log, {.env = {"KESTROVA_HTTP_MAX_SESSIONS=1", "KESTROVA_HTTP_MAX_CONNECTIONS=2",
                      "KESTROVA_HTTP_IDLE_TIMEOUT=1", "KESTROVA_HTTP_HEADER_TIMEOUT=0.3",
                      "KESTROVA_HTTP_BODY_TIMEOUT=0.3"}});
    // The start-up probe's connection counts against the limit until the
    // server has seen it close, which under load can take a while: a client
    // closed at once before its first answer tries again.
    auto sessionClient = [&srv](std::string& id) {
      for (int tries = 1;; ++tries) {
        auto c = std::make_unique<Client>(srv.port());
        try {
          id = openSession(*c);
          return c;
        } catch (const std::exception&) {
          if (tries == 100) throw;
          std::this_thread::sleep_for(10ms);
        }
      }
    };
    // One session at most: the second closes the first.
    std::string second;
    auto a = sessionClient(first);
    auto b = sessionClient(second);
    Response gone = a->send("POST", request(2, "ping"), first);
    EXPECT_EQ(gone.status, 404u);
    EXPECT_EQ(gone.body, "session not found\n");

    // Two connections at most: a third is closed at once.
    int third = connectTo(srv.port());
    EXPECT_TRUE(closedWithin(third, 500ms));
    ::close(third);

    // Idle connections go after a second.
    EXPECT_TRUE(closedWithin(a->socket().native_handle(), 2500ms));
    EXPECT_TRUE(closedWithin(b->socket().native_handle(), 2500ms));

    // A head begun and not finished goes after 0.3 s.
    int slow = connectTo(srv.port());
    ::send(slow, "P", 1, MSG_NOSIGNAL);
    const auto sent = Clock::now();
    EXPECT_TRUE(closedWithin(slow, 1300ms));
    EXPECT_GE(Clock::now() - sent, 250ms);
    ::close(slow);

    // A body that trickles in goes after 0.3 s from the end of its head,
    // with 408, though a byte comes every 50 ms.
    int trickle = connectTo(srv.port());
    const std::string head =
        base::cat("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:", srv.port(),
                  "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
                  "Content-Length: 1000\r\n\r\n{");
    ASSERT_EQ(::send(trickle, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    const auto headEnd = Clock::now();
    std::string got;
    bool closed = false;
    while (!closed && Clock::now() - headEnd < 1300ms) {
      pollfd p{trickle, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buf[512];
        ssize_t n = ::recv(trickle, buf, sizeof buf, 0);
        if (n <= 0) closed = true;
        if (n > 0) got.append(buf, static_cast<size_t>(n));
      } else {
        ::send(trickle, " ", 1, MSG_NOSIGNAL);
      }
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(Clock::now() - headEnd, 250ms);
    EXPECT_EQ(got.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("\r\n\r\nrequest body not received in time\n"), std::string::npos) << got;
    ::close(trickle);
  }
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_NE(text.str().find("http: 2 connections open, the limit; new connections are closed at once"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find(base::cat("[ses=", first,
                                      "] session closed to make room: the limit of 1 sessions was reached")),
            std::string::npos);
  fs::remove_all(dir);
}

// A sanitizer build keeps shadow memory and freed blocks of its own, so a
// process's resident size there says little of what it holds: memory marks
// are checked in plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool plainBuild = false;
#else
constexpr bool plainBuild = true;
#endif

// The resident memory of process `pid` in kB (VmRSS), 0 when unknown.
size_t residentKb(pid_t pid) {
  std::ifstream status(base::cat("/proc/", pid, "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// A client that sends a batch of 20,000 listing calls and reads none of the
// answers (88 MB of them) makes the server hold no more than its bound of
// them; other clients are served meanwhile, and once the client reads, every
// answer comes.
TEST(HttpBoundsProcess, AnswersAClientDoesNotReadAreBounded) {
  const fs::path dir = fs::temp_directory_path() / base::cat("kestrova-http-pending-", ::getpid());
  fs::create_directories(dir);
  kestrova::testing::HttpServerProcess srv(dir / "mcp.log", {.env = {"KESTROVA_MAX_PENDING_BYTES=1048576"}});
  const Headers version = {{"Mcp-Protocol-Version", "2025-03-26"}};
  Client other(srv.port());
  const std::string id = openSession(other, "2025-03-26");
  ASSERT_EQ(other.send("POST", request(2, "tools/list"), id, version).status, 200u);
  const size_t before = residentKb(srv.pid());
  ASSERT_GT(before, 0u);

  constexpr int calls = 20000;
  std::string batch = "[";
  for (int i = 0; i < calls; ++i) batch += base::cat(i ? "," : "", request(i, "tools/list"));
  batch += "]";
  int unread = connectTo(srv.port());
  ASSERT_GE(unread, 0);
  const std::string head =
      base::cat("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:", srv.port(),
                "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
                "Mcp-Protocol-Version: 2025-03-26\r\nMcp-Session-Id: ",
                id, "\r\nContent-Length: ", batch.size(), "\r\n\r\n");
  const std::string wire = head + batch;
  for (size_t sent = 0; sent < wire.size();) {
    ssize_t n = ::send(unread, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }

  // Until the server's memory has stopped growing for half a second; a
  // server holding every answer grows far past the mark within that. (A
  // sanitizer build, where the mark is not checked, looks once.)
  size_t peak = before;
  const auto start = Clock::now();
  auto still = start;
  do {
    // Another client of the same session is answered meanwhile.
    Response r = other.send("POST", request(3, "tools/list"), id, version);
    EXPECT_EQ(r.status, 200u);
    const size_t now = residentKb(srv.pid());
    if (now > peak) {
      peak = now;
      still = Clock::now();
    }
  } while (plainBuild && Clock::now() - still < 500ms && Clock::now() - start < 10s);
  if (plainBuild) {
    EXPECT_LT(peak - before, size_t{64} << 10) << "kB before: " << before << ", at the peak: " << peak;
  }

  // The client reads at last: every answer arrives, and the stream ends.
  const std::string event = "event: message\ndata: ";
  std::string tail;
  int events = 0;
  bool ended = false;
  for (auto start = Clock::now(); !ended && Clock::now() - start < 30s;) {
    pollfd p{unread, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    static char buf[1 << 20];
    ssize_t n = ::recv(unread, buf, sizeof buf, 0);
    if (n <= 0) break;
    tail.append(buf, static_cast<size_t>(n));
    for (size_t at = tail.find(event); at != std::string::npos; at = tail.find(event, at + event.size()))
      ++events;
    ended = tail.size() >= 5 && tail.compare(tail.size() - 5, 5, "0\r\n\r\n") == 0;
    tail.erase(0, tail.size() > event.size() ? tail.size() - event.size() + 1 : 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(events, calls);
  ::close(unread);
  fs::remove_all(dir);
}

}  // namespace
