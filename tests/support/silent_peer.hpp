#pragma once

// A TCP listener on a loopback port that accepts every connection and then
// neither reads nor writes: reached with an https:// URL, it is a server
// whose TLS handshake never completes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrova::testing {

class SilentPeer {
 public:
  SilentPeer();   // listens on 127.0.0.1 at a port the system picks; throws when it cannot
  ~SilentPeer();  // closes every connection it holds
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  uint16_t port() const;
  // Waits until at least n connections have been accepted; false when
  // `limit` passed first.
  bool waitForConnections(size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::testing
