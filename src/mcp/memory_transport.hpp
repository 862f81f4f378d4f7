#pragma once

// Two connected ends that pass whole JSON texts through memory, so a test can
// drive a real session without pipes, sockets or framing. What one end writes
// the other reads, in order; closing an end ends the other's input once it
// has taken what was already written.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mcp/transport.hpp"

namespace kestrova::mcp {

class MemoryConnection : public Connection {
 public:
  // Waits for the next text; nullopt once the peer closed and nothing is left.
  base::Expected<std::optional<std::string>> read() override;
  // As read(), but gives up after `limit` with an error, so that a test whose
  // server never answers fails instead of hanging.
  base::Expected<std::optional<std::string>> readWithin(std::chrono::milliseconds limit);
  // Dropped once this end is closed: nobody can read it any more.
  void write(std::string message) override;
  // Ends the peer's input and this end's output. Safe to call more than once
  // and from any thread; a read of this end still blocked goes on waiting for
  // the peer.
  void close();

 private:
  struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> texts;
    bool closed = false;
  };
  MemoryConnection(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  friend std::pair<std::unique_ptr<MemoryConnection>, std::unique_ptr<MemoryConnection>> memoryPair();

  std::shared_ptr<Channel> in_;
  std::shared_ptr<Channel> out_;
};

// A connected pair: typically the first end goes to serveConnection and the
// test talks through the second.
std::pair<std::unique_ptr<MemoryConnection>, std::unique_ptr<MemoryConnection>> memoryPair();

}  // namespace kestrova::mcp
