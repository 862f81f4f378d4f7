#pragma once

// Tokens already judged, so that a client sending the same token with every
// request costs one signature check, not one per request. Keyed on the whole
// token, so that only the very same bytes hit; bounded in entries and in
// bytes, the oldest entries going first.

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/claims.hpp"

namespace kestrova::auth {

class TokenCache {
 public:
  struct Entry {
    Verdict verdict;
    std::optional<TimePoint> expires;  // unset: a refusal for good
    // The key set the verdict was reached with: an entry of an older one is
    // judged again, so that a key the issuer withdrew stops admitting.
    uint64_t keyGeneration = 0;
  };

  // `maxEntries` and `maxBytes` bound the whole cache.
  TokenCache(size_t maxEntries, size_t maxBytes);

  // The verdict kept for `token`, when one is and it was reached with the
  // current key set. An admitting entry past its expiry answers "expired".
  std::optional<Verdict> find(std::string_view token, TimePoint now, uint64_t keyGeneration) const;

  void insert(std::string_view token, Entry entry);

 private:
  struct Key {
    std::string token;
    size_t hash;
  };
  struct KeyView {
    std::string_view token;
    size_t hash;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(const Key& k) const { return k.hash; }
    size_t operator()(const KeyView& k) const { return k.hash; }
  };
  struct Equal {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.hash == b.hash && std::string_view(a.token) == std::string_view(b.token);
    }
  };
  // Shards, so that threads checking different tokens rarely wait for each
  // other.
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<Key, Entry, Hash, Equal> map;
    std::deque<const Key*> order;  // oldest first; map nodes do not move
    size_t bytes = 0;
  };
  static constexpr size_t kShards = 16;

  Shard& shardOf(size_t hash) const { return shards_[(hash >> 32 ^ hash) % kShards]; }

  size_t shardEntries_;
  size_t shardBytes_;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace kestrova::auth
