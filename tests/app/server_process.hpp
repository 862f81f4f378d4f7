#pragma once

// The real binary as a child process, for process-level tests: its standard
// input a pipe the test writes to, its standard output gathered by a thread
// of the test's.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::testing {

using namespace std::chrono_literals;

// The binary with pipes on standard input and output; what it writes is
// gathered by a thread of the test's, unless `readOutput` is false: then no
// one reads it until startReading().
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                bool readOutput = true) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    std::vector<std::string> argv = {KESTROVA_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // The test's own environment goes along (sanitizer settings among it).
    std::vector<std::string> envCopy = env;
    for (char** e = environ; *e; ++e) envCopy.emplace_back(*e);
    for (auto& e : envCopy) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (readOutput) startReading();
  }
  void startReading() {
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = read(out_, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        text_.append(buf, n);
        grew_.notify_all();
      }
    });
  }
  ~ServerProcess() {
    closeInput();
    if (pid_ > 0) {
      // Bounded: a server that does not end on end of input is stopped.
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(100ms);
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
  }

  void send(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
      ssize_t n = write(in_, text.data() + at, text.size() - at);
      if (n <= 0) {
        ADD_FAILURE() << "write to the server failed";
        return;
      }
      at += n;
    }
  }
  void closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // Waits until `ready` holds for what the server wrote so far.
  template <class Pred>
  bool waitFor(Pred ready, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return grew_.wait_for(lock, limit, [&] { return ready(text_); });
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return text_;
  }

  // The server's resident memory in kB, from /proc; 0 when unknown.
  size_t residentKb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
  }
  // Bytes the server wrote that no one has read yet.
  int unread() const {
    int n = 0;
    return ::ioctl(out_, FIONREAD, &n) == 0 ? n : -1;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The server's thread count, from /proc.
  int threads() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable grew_;
  std::string text_;
};

}  // namespace kestrova::testing
