#pragma once

// What all connections of one listener share: the server, its HTTP
// sessions, the access rules, the waits a connection allows its client, and
// the list of live connections that a stopping server closes and waits for.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "mcp/http/access.hpp"
#include "mcp/http/authenticator.hpp"
#include "mcp/http/session_table.hpp"
#include "mcp/server.hpp"
#include "mcp/session.hpp"

namespace kestrova::mcp::http {

class HttpConnection;
struct ServeCounters;

// How long a connection waits for its client; zero: without end.
struct Waits {
  // From the first byte of a request head to its end.
  std::chrono::nanoseconds header{0};
  // For the first byte of the next request.
  std::chrono::nanoseconds idle{0};
  // From the end of a request head to the end of its body.
  std::chrono::nanoseconds body{0};
};

class ListenerState {
 public:
  ListenerState(const Server& server, AccessPolicy access, std::function<void()> onConnectionClosed = {},
                Waits waits = {}, size_t maxSessions = 0, ServeCounters* counters = nullptr,
                size_t maxPendingBytes = 0, std::shared_ptr<RefusalObserver> refusals = nullptr)
      : server(server),
        sessions(server, maxSessions, counters),
        stateless(std::make_shared<ServerSession>(server, std::string(), ServerSession::Options{false})),
        access(std::move(access)),
        waits(waits),
        counters(counters),
        maxPendingBytes(maxPendingBytes),
        refusals(std::move(refusals)),
        onConnectionClosed_(std::move(onConnectionClosed)) {}

  const Server& server;
  SessionTable sessions;
  // Serves the stateless revision's requests: it is never initialized, named
  // to a client or listed, and holds only the requests in flight.
  const std::shared_ptr<ServerSession> stateless;
  const AccessPolicy access;
  const Waits waits;
  ServeCounters* const counters;  // may be null
  // Of answers handed to a connection and not yet written; zero: no bound.
  const size_t maxPendingBytes;
  // Told of every request refused for who sent it; may be null.
  const std::shared_ptr<RefusalObserver> refusals;

  uint64_t add(std::weak_ptr<HttpConnection> c);
  // Connections not yet gone.
  size_t open();
  // The connection is gone, its socket closed.
  void remove(uint64_t key);
  void shutdownAll();
  void waitEmpty();
  // Whether every connection is gone after at most `limit`.
  bool waitEmptyFor(std::chrono::nanoseconds limit);

  // From here on a connection closes instead of reading its next request;
  // those waiting for one close now, and standalone event streams end.
  void beginDrain();
  bool draining() const { return draining_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::condition_variable empty_;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, std::weak_ptr<HttpConnection>> live_;
  size_t closing_ = 0;  // removed connections whose hook still runs
  std::atomic<bool> draining_{false};
  const std::function<void()> onConnectionClosed_;
};

}  // namespace kestrova::mcp::http
