#pragma once

// The live HTTP sessions: each wraps one ServerSession under its identifier
// and knows the connection holding its standalone event stream, if any.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/expected.hpp"
#include "mcp/server.hpp"
#include "mcp/session.hpp"

namespace kestrova::mcp::http {

// 26 characters of "A-Z2-7", each from the low five bits of one byte of the
// operating system's random source.
base::Expected<std::string> newSessionId();

class HttpSession {
 public:
  HttpSession(const Server& server, std::string id);

  const std::string& id() const { return id_; }
  ServerSession& session() { return *session_; }
  bool closed() const;

  enum class Claim { Ok, Conflict, Closed };
  // Takes the one standalone stream slot for the stream `token`; `end` is
  // called (once, from any thread) when the session closes while it holds it.
  Claim claimStream(uint64_t token, std::function<void()> end);
  void releaseStream(uint64_t token);

 private:
  friend class SessionTable;
  // Marks the session closed, cancels its running requests and ends its
  // standalone stream. False when it was closed already.
  bool close();

  const std::string id_;
  const std::shared_ptr<ServerSession> session_;
  mutable std::mutex mu_;
  bool closed_ = false;
  uint64_t streamToken_ = 0;  // 0: no standalone stream
  std::function<void()> endStream_;
};

class SessionTable {
 public:
  explicit SessionTable(const Server& server) : server_(server) {}

  // A new session, not yet findable by its identifier; logs its connection.
  base::Expected<std::shared_ptr<HttpSession>> open();
  // Makes the session findable (once its client is told the identifier).
  void publish(const std::shared_ptr<HttpSession>& s);
  std::shared_ptr<HttpSession> find(std::string_view id) const;
  // Removes and closes the session and logs its disconnection, once.
  void close(const std::shared_ptr<HttpSession>& s);
  void closeAll();

 private:
  const Server& server_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<HttpSession>> live_;
};

}  // namespace kestrova::mcp::http
