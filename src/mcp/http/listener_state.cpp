/*
 * Keeps the listener's table of live connections under one mutex, and lets a stopping thread reach
 * them and wait for the table to empty. A connection enters it on starting and leaves when its
 * registration is destroyed. The table holds weak pointers, so it keeps no connection alive.
 */
#include "mcp/http/listener_state.hpp"

#include <vector>

#include "mcp/http/http_connection.hpp"
#include "mcp/http/server.hpp"

namespace kestrova::mcp::http {

uint64_t ListenerState::add(std::weak_ptr<HttpConnection> c) {
  std::lock_guard lock(mu_);
  uint64_t key = ++next_;
  live_.emplace(key, std::move(c));
  if (counters) counters->connectionsOpen.store(live_.size(), std::memory_order_relaxed);
  return key;
}

size_t ListenerState::open() {
  std::lock_guard lock(mu_);
  return live_.size();
}

void ListenerState::remove(uint64_t key) {
  // Out of the count first, so that the cap makes room as soon as the hook
  // tells of the close; a stopping server still waits for the hook to end.
  {
    std::lock_guard lock(mu_);
    live_.erase(key);
    if (counters) counters->connectionsOpen.store(live_.size(), std::memory_order_relaxed);
    ++closing_;
  }
  if (onConnectionClosed_) onConnectionClosed_();
  std::lock_guard lock(mu_);
  if (--closing_ == 0 && live_.empty()) empty_.notify_all();
}

void ListenerState::shutdownAll() {
  std::vector<std::weak_ptr<HttpConnection>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, c] : live_) all.push_back(c);
  }
  // Locked outside `mu_`: `c` may turn out to be the last owner, and its release then runs
  // remove(), which takes the same mutex.
  for (auto& w : all)
    if (auto c = w.lock()) c->shutdown();
}

void ListenerState::beginDrain() {
  // Set before the copy: a connection added after it is missed by the loop below, but finds the
  // flag in readHeader() and closes.
  draining_.store(true, std::memory_order_relaxed);
  std::vector<std::weak_ptr<HttpConnection>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, c] : live_) all.push_back(c);
  }
  for (auto& w : all)
    if (auto c = w.lock()) c->drain();
}

bool ListenerState::waitEmptyFor(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  return empty_.wait_for(lock, limit, [&] { return live_.empty() && closing_ == 0; });
}

void ListenerState::waitEmpty() {
  std::unique_lock lock(mu_);
  empty_.wait(lock, [&] { return live_.empty() && closing_ == 0; });
}

}  // namespace kestrova::mcp::http
