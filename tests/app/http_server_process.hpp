#pragma once

// The real binary in HTTP mode as a child process: listening on a free
// loopback port, logging to a file, with extra environment, optionally an
// admin listener on a port of its own, descriptor limits set in the child
// before the program starts, and its standard error in a file. Killed when
// the test is done with it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "support/free_port.hpp"
#include "support/http_client.hpp"

extern char** environ;

namespace kestrova::testing {

struct HttpServerOptions {
  std::vector<std::string> env = {};  // beside the test's own environment
  bool admin = false;                 // KESTROVA_ADMIN_ADDR on a port of its own
  std::optional<rlimit> descriptors = std::nullopt;
  std::string orvalis = "http://127.0.0.1:9";  // the Orvalis base URL
  uint16_t port = 0;                           // 0: a free loopback port
  std::string stderrFile = {};                 // empty: the test's own standard error
};

class HttpServerProcess {
 public:
  HttpServerProcess(const std::filesystem::path& log, HttpServerOptions o = {})
      : port_(o.port ? o.port : support::freeLoopbackPort()),
        admin_(o.admin ? support::freeLoopbackPort() : 0) {
    std::vector<std::string> argv = {KESTROVA_BIN, "--http",  base::cat("127.0.0.1:", port_),
                                     "--orvalis",  o.orvalis, "--logfile",
                                     log.string()};
    std::vector<std::string> env = std::move(o.env);
    if (o.admin) env.push_back(base::cat("KESTROVA_ADMIN_ADDR=127.0.0.1:", admin_));
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (o.descriptors && ::setrlimit(RLIMIT_NOFILE, &*o.descriptors) != 0) ::_exit(126);
      if (!o.stderrFile.empty()) {
        const int fd = ::open(o.stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
      }
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    using namespace std::chrono_literals;
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      if (support::listening(port_) && (!o.admin || support::listening(admin_))) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the server did not start listening";
  }
  ~HttpServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  HttpServerProcess(const HttpServerProcess&) = delete;
  HttpServerProcess& operator=(const HttpServerProcess&) = delete;

  uint16_t port() const { return port_; }
  uint16_t admin() const { return admin_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_, admin_;
};

}  // namespace kestrova::testing
