#pragma once

// A child process with its standard input and output on pipes, for the
// process-level benchmarks.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kestrova::bench {

class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }

  void write(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(in_, s.data(), s.size());
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The next line, without its line feed; valid until the next call. The
  // line is not copied out and consumed input is dropped only now and then,
  // so reading costs little beside the server's own work.
  std::string_view readLine() {
    for (;;) {
      if (auto nl = buf_.find('\n', scan_); nl != std::string::npos) {
        std::string_view line(buf_.data() + start_, nl - start_);
        start_ = scan_ = nl + 1;
        return line;
      }
      scan_ = buf_.size();
      if (start_ > 0 && start_ * 2 >= buf_.size()) {
        buf_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
      }
      ssize_t n = ::read(out_, chunk_, sizeof chunk_);
      if (n <= 0) return {};
      buf_.append(chunk_, static_cast<size_t>(n));
    }
  }
  // Peak resident memory so far, in KiB.
  long peakRssKiB() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    long value = -1;
    while (f >> key) {
      if (key == "VmHWM:") {
        f >> value;
        break;
      }
      f.ignore(1 << 10, '\n');
    }
    return value;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  size_t start_ = 0, scan_ = 0;
  char chunk_[1 << 16];
};

}  // namespace kestrova::bench
