#pragma once

// What all connections of one listener share: the server, its HTTP
// sessions, the access rules, and the list of live connections that a
// stopping server closes and waits for.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "mcp/http/access.hpp"
#include "mcp/http/session_table.hpp"
#include "mcp/server.hpp"

namespace kestrova::mcp::http {

class HttpConnection;

class Hub {
 public:
  Hub(const Server& server, AccessPolicy access, std::function<void()> onConnectionClosed = {})
      : server(server),
        sessions(server),
        access(std::move(access)),
        onConnectionClosed_(std::move(onConnectionClosed)) {}

  const Server& server;
  SessionTable sessions;
  const AccessPolicy access;

  uint64_t add(std::weak_ptr<HttpConnection> c);
  // The connection is gone, its socket closed.
  void remove(uint64_t key);
  void shutdownAll();
  void waitEmpty();

 private:
  std::mutex mu_;
  std::condition_variable empty_;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, std::weak_ptr<HttpConnection>> live_;
  const std::function<void()> onConnectionClosed_;
};

}  // namespace kestrova::mcp::http
