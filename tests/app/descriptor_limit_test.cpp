// The real binary under a small descriptor limit: the soft limit is raised
// to the hard one, and where the hard one is small too the MCP listener's cap
// shrinks so that the admin listener still answers while the MCP listener is
// full.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/http_server_process.hpp"
#include "support/files.hpp"
#include "support/free_port.hpp"
#include "support/http_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kestrova;
using namespace kestrova::support;
using namespace std::chrono_literals;

using kestrova::testing::readFile;

// A request on a connection of its own, closed after the answer; what came
// back, or nullopt when nothing closed it within `limit`.
std::optional<std::string> exchange(uint16_t port, const std::string& head, const std::string& body,
                                    std::chrono::milliseconds limit) {
  const int fd = connectTo(port);
  if (fd < 0) return std::nullopt;
  const std::string req =
      base::cat(head, "Host: 127.0.0.1:", port, "\r\nConnection: close\r\nContent-Length: ", body.size(),
                "\r\n\r\n", body);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  auto got = readToClose(fd, limit);
  ::close(fd);
  return got;
}

std::optional<std::string> healthz(uint16_t port) {
  return exchange(port, "GET /healthz HTTP/1.1\r\n", "", 5s);
}
std::optional<std::string> initializeOn(uint16_t port) {
  return exchange(port,
                  "POST /mcp HTTP/1.1\r\nAccept: application/json, text/event-stream\r\n"
                  "Content-Type: application/json\r\n",
                  initialize(), 5s);
}

bool answered(const std::optional<std::string>& got, std::string_view part) {
  return got && got->rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && got->find(part) != std::string::npos;
}

TEST(DescriptorLimit, IdleConnectionsLeaveTheServerReachable) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // The test holds the idle connections itself.
  ASSERT_GE(own.rlim_cur, 1024u) << "the test needs 1024 descriptors of its own";
  const fs::path dir = fs::temp_directory_path() / base::cat("kestrova-descriptors-", ::getpid());
  fs::create_directories(dir);
  constexpr int idle = 300;

  struct Case {
    const char* name;
    rlim_t hard;
    bool roomForAll;  // the raised soft limit holds every idle connection
  } cases[] = {
      {"a soft limit below the hard one", own.rlim_max, own.rlim_max == RLIM_INFINITY || own.rlim_max > 1024},
      {"a hard limit of 256 too", 256, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = dir / base::cat("mcp-", c.hard, ".log");
    kestrova::testing::HttpServerProcess srv(log, {.admin = true, .descriptors = rlimit{256, c.hard}});
    std::vector<int> held;
    for (int i = 0; i < idle; ++i) {
      const int fd = connectTo(srv.port());
      if (fd >= 0) held.push_back(fd);
    }
    // The server has taken in (or closed) every one before the probes.
    std::this_thread::sleep_for(500ms);

    EXPECT_TRUE(answered(healthz(srv.admin()), "\r\n\r\nok\n"));
    if (c.roomForAll) {
      EXPECT_TRUE(answered(initializeOn(srv.port()), R"("serverInfo":{"name":"kestrova-mcp")"));
      EXPECT_EQ(readFile(log).find("descriptor limit"), std::string::npos) << readFile(log);
    } else {
      const std::string text = readFile(log);
      EXPECT_NE(text.find("descriptor limit 256: HTTP connections limited to "), std::string::npos) << text;
      EXPECT_NE(text.find("connections open, the limit; new connections are closed at once"),
                std::string::npos)
          << text;
      // At the cap a new connection is closed at once rather than left
      // waiting for a descriptor.
      EXPECT_EQ(initializeOn(srv.port()), std::string());
      for (int fd : held) ::close(fd);
      held.clear();
      bool in = false;
      for (int i = 0; i < 100 && !in; ++i) {
        in = answered(initializeOn(srv.port()), R"("serverInfo":{"name":"kestrova-mcp")");
        if (!in) std::this_thread::sleep_for(50ms);
      }
      EXPECT_TRUE(in) << "no MCP answer once the idle connections closed";
    }
    EXPECT_TRUE(answered(healthz(srv.admin()), "\r\n\r\nok\n"));
    for (int fd : held) ::close(fd);
  }
  fs::remove_all(dir);
}

}  // namespace
