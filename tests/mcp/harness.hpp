#pragma once

// Drives a real stdio session over a pair of pipes: the test writes client
// lines and reads the server's lines, with a time limit on every read.

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "mcp/stdio.hpp"
#include "mcp/transport.hpp"

namespace kestrova::testing {

class PipeSession {
 public:
  // `maxPendingBytes`: the connection's bound on what it holds (stdio.hpp).
  explicit PipeSession(const mcp::Server& server, size_t maxPendingBytes = 0) {
    if (::pipe(toServer_) != 0 || ::pipe(fromServer_) != 0) std::abort();
    mcp::StdioOptions options;
    options.maxPendingBytes = maxPendingBytes;
    conn_ = std::make_unique<mcp::StdioConnection>(toServer_[0], fromServer_[1], std::move(options));
    result_ =
        std::async(std::launch::async, [this, &server] { return mcp::serveConnection(server, *conn_); });
  }
  ~PipeSession() {
    closeInput();
    if (result_.valid()) result_.wait();
    ::close(toServer_[0]);
    ::close(fromServer_[0]);
    closeServerOutput();
  }

  void send(std::string_view text) {
    std::string line(text);
    line += '\n';
    sendRaw(line);
  }
  void sendRaw(std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(toServer_[1], bytes.data() + off, bytes.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Waits until the server has read every byte written to it so far; false
  // when it had not within the limit. The reader looks at what one read
  // brought before it reads again, so bytes written after this returns
  // reach it apart from those before.
  bool taken(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int waiting = 0; ::ioctl(toServer_[0], FIONREAD, &waiting) == 0 && waiting > 0;) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
  void closeInput() {
    if (toServer_[1] >= 0) ::close(toServer_[1]);
    toServer_[1] = -1;
  }

  // The next line the server wrote, without its line feed; "<timeout>" when
  // none came within the limit.
  std::string recv(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd p{fromServer_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(fromServer_[0], chunk, sizeof chunk);
      if (n <= 0) return "<eof>";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Waits for the session to end and returns its result.
  base::Expected<void> finish() {
    closeInput();
    return result_.get();
  }
  // Once the session ended nothing writes to the server's end of the output
  // pipe; closing it lets recv() report "<eof>" after the last line instead
  // of waiting out its time limit.
  void closeServerOutput() {
    if (fromServer_[1] >= 0) ::close(fromServer_[1]);
    fromServer_[1] = -1;
  }
  bool endsWithin(std::chrono::milliseconds limit) {
    return result_.wait_for(limit) == std::future_status::ready;
  }

 private:
  int toServer_[2]{-1, -1};
  int fromServer_[2]{-1, -1};
  std::unique_ptr<mcp::StdioConnection> conn_;
  std::future<base::Expected<void>> result_;
  std::string buf_;
};

}  // namespace kestrova::testing
