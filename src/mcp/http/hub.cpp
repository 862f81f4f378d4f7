#include "mcp/http/hub.hpp"

#include <vector>

#include "mcp/http/http_connection.hpp"

namespace kestrova::mcp::http {

uint64_t Hub::add(std::weak_ptr<HttpConnection> c) {
  std::lock_guard lock(mu_);
  uint64_t key = ++next_;
  live_.emplace(key, std::move(c));
  return key;
}

size_t Hub::open() {
  std::lock_guard lock(mu_);
  return live_.size();
}

void Hub::remove(uint64_t key) {
  // Before the connection leaves the list: a stopping server waits for the
  // list to empty, and must not return while the hook still runs.
  if (onConnectionClosed_) onConnectionClosed_();
  std::lock_guard lock(mu_);
  live_.erase(key);
  if (live_.empty()) empty_.notify_all();
}

void Hub::shutdownAll() {
  std::vector<std::weak_ptr<HttpConnection>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, c] : live_) all.push_back(c);
  }
  for (auto& w : all)
    if (auto c = w.lock()) c->shutdown();
}

void Hub::waitEmpty() {
  std::unique_lock lock(mu_);
  empty_.wait(lock, [&] { return live_.empty(); });
}

}  // namespace kestrova::mcp::http
