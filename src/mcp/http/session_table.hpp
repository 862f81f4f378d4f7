#pragma once

// The live HTTP sessions: each wraps one ServerSession under its identifier
// and knows the connection holding its standalone event stream, if any. The
// table may be bounded: a new session beyond the bound closes the one idle
// longest.

#include <atomic>
#include <chrono>
#include <cstddef>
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
#include "model/caller.hpp"

namespace kestrova::mcp::http {

struct ServeCounters;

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

  // A request named the session.
  void touch();
  // Held while an answer of the session is being computed or written, and
  // (through claimStream) while its standalone stream is open: a session in
  // use is never the idle one that makes room for a new session.
  void beginUse();
  void endUse();

  // Binds the session to the user who opened it, before it is published:
  // requests of any other user then find no such session.
  void bindTo(model::CallerRef owner) { owner_ = std::move(owner); }
  // Whether this caller may use the session: any caller when it is bound to
  // nobody, else one of the same user.
  bool admits(const model::Caller* caller) const {
    return !owner_ || (caller && caller->user == owner_->user && caller->how == owner_->how);
  }

 private:
  friend class SessionTable;
  using Clock = std::chrono::steady_clock;
  // Marks the session closed, cancels its running requests and ends its
  // standalone stream. False when it was closed already.
  bool close();

  const std::string id_;
  const std::shared_ptr<ServerSession> session_;
  mutable std::mutex mu_;
  bool closed_ = false;
  uint64_t streamToken_ = 0;  // 0: no standalone stream
  std::function<void()> endStream_;
  std::atomic<int> uses_{0};
  model::CallerRef owner_;  // set before publish(), read only after
  std::atomic<Clock::rep> lastUsed_;
};

class SessionTable {
 public:
  // `maxSessions`: how many sessions may be published at once; 0: any number.
  // `counters`, when set, hears of the number published.
  explicit SessionTable(const Server& server, size_t maxSessions = 0, ServeCounters* counters = nullptr)
      : server_(server), maxSessions_(maxSessions), counters_(counters) {}

  // A new session, not yet findable by its identifier; logs its connection.
  base::Expected<std::shared_ptr<HttpSession>> open();
  // Makes the session findable (once its client is told the identifier). At
  // the bound, the session idle longest is closed as a DELETE closes it; when
  // every session is in use, nothing is published and the answer is false.
  bool publish(const std::shared_ptr<HttpSession>& s);
  std::shared_ptr<HttpSession> find(std::string_view id) const;
  // Removes and closes the session and logs its disconnection, once.
  void close(const std::shared_ptr<HttpSession>& s);
  void closeAll();
  // The sessions of every session published.
  std::vector<std::shared_ptr<ServerSession>> serverSessions() const;

 private:
  const Server& server_;
  const size_t maxSessions_;
  ServeCounters* const counters_;
  void counted() const;  // under mu_
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<HttpSession>> live_;
};

}  // namespace kestrova::mcp::http
