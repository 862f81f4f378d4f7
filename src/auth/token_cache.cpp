/*
 * Verdicts live in shards picked by token hash, each with its own lock, map and insertion queue. A
 * lookup misses on an entry of another key generation, which stays until overwritten or evicted.
 * An insert evicts from the queue's front while the shard exceeds its share.
 */
#include "auth/token_cache.hpp"

#include <functional>

namespace kestrova::auth {

// Rounded up per shard: 100 entries over 16 shards give 7 each.
TokenCache::TokenCache(size_t maxEntries, size_t maxBytes)
    : shardEntries_((maxEntries + kShards - 1) / kShards), shardBytes_((maxBytes + kShards - 1) / kShards) {}

std::optional<Verdict> TokenCache::find(std::string_view token, TimePoint now, uint64_t keyGeneration) const {
  if (shardEntries_ == 0) return std::nullopt;
  const size_t h = std::hash<std::string_view>{}(token);
  Shard& s = shardOf(h);
  std::lock_guard lock(s.mu);
  auto it = s.map.find(KeyView{token, h});
  if (it == s.map.end() || it->second.keyGeneration != keyGeneration) return std::nullopt;
  const Entry& e = it->second;
  if (e.expires && now > *e.expires) return Verdict{Verdict::Kind::Invalid, nullptr, "expired"};
  return e.verdict;
}

void TokenCache::insert(std::string_view token, Entry entry) {
  if (shardEntries_ == 0 || token.size() > shardBytes_) return;
  const size_t h = std::hash<std::string_view>{}(token);
  Shard& s = shardOf(h);
  std::lock_guard lock(s.mu);
  auto [it, added] = s.map.try_emplace(Key{std::string(token), h});
  it->second = std::move(entry);
  // An overwritten token is already queued and counted, and keeps its old place.
  if (!added) return;
  s.order.push_back(&it->first);
  s.bytes += token.size();
  while (s.order.size() > shardEntries_ || s.bytes > shardBytes_) {
    const Key* oldest = s.order.front();
    s.order.pop_front();
    // Read before the erase, which frees the key.
    s.bytes -= oldest->token.size();
    s.map.erase(s.map.find(KeyView{oldest->token, oldest->hash}));
  }
}

}  // namespace kestrova::auth
