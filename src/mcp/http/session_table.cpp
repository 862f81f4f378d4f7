/*
 * Creates sessions under random identifiers, keeps the published ones in a map, and closes them
 * one by one, to make room, or all together. A session from open() stays outside the map until
 * publish(), and close() accepts it in either state. The table's mutex guards the map, while each
 * session's own mutex guards its closed flag and stream slot. The table releases its lock before
 * it closes a session, because closing runs a callback supplied by the stream's holder.
 */
#include "mcp/http/session_table.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.hpp"
#include "mcp/http/server.hpp"

namespace kestrova::mcp::http {
namespace {

constexpr size_t idLength = 26;
constexpr char idAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

bool fillRandom(unsigned char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Any failure but an interruption leaves got short of n, which leads on to the device.
      break;
    }
    got += static_cast<size_t>(r);
  }
  if (got == n) return true;
  // Kernels without getrandom(): the device gives the same bytes.
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Starts again at the first byte, overwriting whatever getrandom() delivered.
  got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // End of file also stops the loop, which would otherwise spin; got then stays short and the
    // result is false.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return got == n;
}

}  // namespace

base::Expected<std::string> newSessionId() {
  unsigned char raw[idLength];
  if (!fillRandom(raw, idLength))
    return base::unexpected(base::Error(base::cat("reading random bytes: ", std::strerror(errno))));
  std::string id(idLength, '\0');
  // The 32 letters divide the 256 byte values evenly, so each is equally likely: byte 227 & 31 is
  // 3, which gives 'D'.
  for (size_t i = 0; i < idLength; ++i) id[i] = idAlphabet[raw[i] & 31];
  return id;
}

HttpSession::HttpSession(const Server& server, std::string id)
    : id_(std::move(id)),
      session_(std::make_shared<ServerSession>(server, id_, ServerSession::Options{.batchArrays = false})),
      lastUsed_(Clock::now().time_since_epoch().count()) {}

void HttpSession::touch() {
  lastUsed_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void HttpSession::beginUse() {
  uses_.fetch_add(1, std::memory_order_relaxed);
  touch();
}

// Idle from the end of its last use, not from its start: a call that took an
// hour leaves a session as fresh as a call a moment ago.
void HttpSession::endUse() {
  touch();
  uses_.fetch_sub(1, std::memory_order_relaxed);
}

bool HttpSession::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

HttpSession::Claim HttpSession::claimStream(uint64_t token, std::function<void()> end) {
  std::lock_guard lock(mu_);
  if (closed_) return Claim::Closed;
  if (streamToken_ != 0) return Claim::Conflict;
  // Zero marks the free slot, so a stream's token must be nonzero.
  streamToken_ = token;
  endStream_ = std::move(end);
  beginUse();
  return Claim::Ok;
}

void HttpSession::releaseStream(uint64_t token) {
  std::lock_guard lock(mu_);
  // A stream whose slot close() has already cleared stops here, so its use is not given back
  // twice.
  if (streamToken_ != token) return;
  streamToken_ = 0;
  endStream_ = nullptr;
  endUse();
}

bool HttpSession::close() {
  std::function<void()> end;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    // Taken out under the lock but called after it, so the callback can call releaseStream(),
    // which locks mu_ itself.
    end.swap(endStream_);
    // Gives back the use claimStream() took, since a later releaseStream() no longer matches the
    // token.
    if (streamToken_ != 0) endUse();
    streamToken_ = 0;
  }
  session_->cancelAll();
  if (end) end();
  return true;
}

base::Expected<std::shared_ptr<HttpSession>> SessionTable::open() {
  server_.log(Level::Info, "server connecting");
  for (;;) {
    auto id = newSessionId();
    if (!id) {
      server_.log(Level::Error, "server connect error", {{"error", id.error().message}});
      return base::unexpected(id.error());
    }
    {
      std::lock_guard lock(mu_);
      if (live_.count(*id)) continue;  // 130 random bits: never in practice
    }
    auto s = std::make_shared<HttpSession>(server_, std::move(*id));
    server_.log(Level::Info, "server session connected", {{"session_id", s->id()}});
    return s;
  }
}

bool SessionTable::publish(const std::shared_ptr<HttpSession>& s) {
  std::shared_ptr<HttpSession> evicted;
  {
    std::lock_guard lock(mu_);
    if (maxSessions_ != 0 && live_.size() >= maxSessions_) {
      // A scan, not an ordered index: it costs only at the bound, where a
      // few microseconds per new session matter less than a lock taken by
      // every request to keep an order.
      auto idlest = live_.end();
      HttpSession::Clock::rep oldest = 0;
      for (auto it = live_.begin(); it != live_.end(); ++it) {
        const HttpSession& c = *it->second;
        if (c.uses_.load(std::memory_order_relaxed) > 0) continue;
        auto used = c.lastUsed_.load(std::memory_order_relaxed);
        // The end() test lets the first candidate win whatever oldest holds. With last uses at 50,
        // 20 and 90, and the one at 20 in use, the scan settles on 50.
        if (idlest == live_.end() || used < oldest) {
          idlest = it;
          oldest = used;
        }
      }
      if (idlest == live_.end()) return false;
      // Moved out before the erase, so the session outlives its map entry and can be closed once
      // the lock is released.
      evicted = std::move(idlest->second);
      live_.erase(idlest);
    }
    live_.emplace(s->id(), s);
    counted();
  }
  if (evicted) {
    server_.log(Level::Info,
                base::cat("session closed to make room: the limit of ", maxSessions_,
                          " sessions was reached and it was idle longest"),
                {{"session_id", evicted->id()}});
    // False when another thread closed it first; that thread then logs the disconnection.
    if (evicted->close())
      server_.log(Level::Info, "server session disconnected", {{"session_id", evicted->id()}});
  }
  return true;
}

// The result may be closed as soon as the lock is released, so sessionForPost() checks closed()
// again.
std::shared_ptr<HttpSession> SessionTable::find(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(std::string(id));
  return it == live_.end() ? nullptr : it->second;
}

void SessionTable::close(const std::shared_ptr<HttpSession>& s) {
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(s->id());
    // Compares the pointer as well as the identifier, so only this very session's entry is
    // removed.
    if (it != live_.end() && it->second == s) live_.erase(it);
    counted();
  }
  if (s->close()) server_.log(Level::Info, "server session disconnected", {{"session_id", s->id()}});
}

void SessionTable::counted() const {
  // Stores the map's size instead of adding or subtracting, so closing an unpublished session
  // leaves the count right.
  if (counters_) counters_->sessionsOpen.store(live_.size(), std::memory_order_relaxed);
}

// The list shares ownership, so its entries stay valid after their sessions leave the table.
std::vector<std::shared_ptr<ServerSession>> SessionTable::serverSessions() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<ServerSession>> all;
  all.reserve(live_.size());
  for (auto& [id, s] : live_) all.push_back(s->session_);
  return all;
}

void SessionTable::closeAll() {
  std::vector<std::shared_ptr<HttpSession>> all;
  {
    std::lock_guard lock(mu_);
    // Copied first because close() locks mu_ and erases from live_, which this loop could not
    // survive.
    for (auto& [id, s] : live_) all.push_back(s);
  }
  for (auto& s : all) close(s);
}

}  // namespace kestrova::mcp::http
