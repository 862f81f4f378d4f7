#pragma once

// The real binary as a child of the test, with pipes on its standard input,
// output and error: what it writes on standard output is gathered by a
// thread of the test's (unless no one is to read it), standard error is a
// pipe the test reads or closes, or a file. For the tests that send it
// signals or take its descriptors away.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"

extern char** environ;

namespace kestrova::testing {

class ChildProcess {
 public:
  struct Options {
    bool readOutput = true;                // false: no one reads standard output
    std::filesystem::path errorFile = {};  // not empty: standard error goes there instead of a pipe
  };

  // KESTROVA_BIN with `args`; `env` comes before the test's own environment.
  ChildProcess(std::vector<std::string> args, const std::vector<std::string>& env)
      : ChildProcess(args, env, {}) {}
  ChildProcess(std::vector<std::string> args, const std::vector<std::string>& env, Options opts) {
    int in[2], out[2], err[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        (opts.errorFile.empty() && ::pipe2(err, O_CLOEXEC) != 0))
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (opts.errorFile.empty())
      posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    else
      posix_spawn_file_actions_addopen(&fa, 2, opts.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    args.insert(args.begin(), KESTROVA_BIN);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> extra = env;
    for (auto& e : extra) envp.push_back(e.data());
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (err[1] >= 0) ::close(err[1]);
    in_ = in[1];
    err_ = err[0];
    if (!opts.readOutput) {
      ::close(out[0]);
      return;
    }
    reader_ = std::thread([this, fd = out[0]] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<size_t>(n));
        grew_.notify_all();
      }
      ::close(fd);
    });
  }
  ~ChildProcess() {
    closeInput();
    closeError();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void send(const std::string& text) {
    EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void closeError() {
    if (err_ >= 0) ::close(err_);
    err_ = -1;
  }
  // What it wrote on standard error so far, without waiting (a pipe only).
  std::string errorText() {
    std::string got;
    char buf[4096];
    pollfd p{err_, POLLIN, 0};
    while (err_ >= 0 && ::poll(&p, 1, 0) > 0) {
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  void signal(int signo) { ::kill(pid_, signo); }

  template <class Pred>
  bool waitOutput(Pred ready, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return grew_.wait_for(lock, limit, [&] { return ready(out_); });
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return out_;
  }

  // Its exit status, or nullopt when it did not exit normally within `limit`.
  std::optional<int> exitStatus(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

  bool awaitListening(uint16_t port) {
    for (int i = 0; i < 1000; ++i) {
      if (support::listening(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, err_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable grew_;
  std::string out_;
};

}  // namespace kestrova::testing
