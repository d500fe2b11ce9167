// A concurrent hash map split into shards (one mutex + one map each). Safe for any number of
// concurrent readers and writers; no outer lock is needed. Values are copied out on Load, so
// store cheap-to-copy values (e.g. std::shared_ptr<const T>) for large items. Maps with
// std::string keys are also looked up by std::string_view (without building a key) or by a
// PrehashedKey (hashed once for several maps). LoadEach and UpdateEach take a batch of keys
// with one lock per shard; RangeShard and EraseIfInShard visit and prune one shard at a time.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/tools/compact_key.h"
#include "utils/tools/mutex.h"

namespace obv::tools {

// Hash and equality of a map; std::string keys get transparent ones (lookup by string_view).
template <typename K>
struct ShardedMapKeyTraits {
  using Hash = absl::Hash<K>;
  using Eq = std::equal_to<K>;
  using Stored = K;
  static const K& Make(const K& k) { return k; }
};
// Hash of a key text (XXH3: a few nanoseconds for the short keys of the caches), seeded per
// process so that no chosen set of keys collides on every run.
inline const uint64_t kHashSeed = (uint64_t{std::random_device{}()} << 32) | std::random_device{}();
inline size_t HashText(std::string_view s) {
  return XXH3_64bits_withSeed(s.data(), s.size(), kHashSeed);
}

// A string key with its hash computed once, for several lookups with the same key.
struct PrehashedKey {
  explicit PrehashedKey(std::string_view k) : key(k), hash(HashText(k)) {}
  std::string_view key;
  size_t hash;
  explicit operator std::string() const { return std::string(key); }
  friend bool operator==(const CompactKey& a, const PrehashedKey& b) { return a.view() == b.key; }
};
struct TransparentStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return HashText(s); }
  size_t operator()(const CompactKey& k) const { return (*this)(k.view()); }
  size_t operator()(const PrehashedKey& k) const { return k.hash; }
};
// String keys are stored as CompactKey (most fit in the table's slot); they are looked up by
// std::string_view or PrehashedKey without building a key.
template <>
struct ShardedMapKeyTraits<std::string> {
  using Hash = TransparentStringHash;
  using Eq = std::equal_to<>;
  using Stored = CompactKey;
  static CompactKey Make(std::string_view k) { return CompactKey(k); }
  static CompactKey Make(const PrehashedKey& k) { return CompactKey(k.key); }
};

// A key text kept as its 128-bit digest (seeded XXH3): 16 bytes whatever the text's length, for
// maps with very many long keys. Two texts share a digest with a chance of about 2^-128.
struct TextDigest {
  uint64_t lo = 0, hi = 0;
  static TextDigest Of(std::string_view s, uint64_t seed = kHashSeed) {
    const XXH128_hash_t h = XXH3_128bits_withSeed(s.data(), s.size(), seed);
    return {h.low64, h.high64};
  }
  bool operator==(const TextDigest&) const = default;
};
template <>
struct ShardedMapKeyTraits<TextDigest> {
  struct Hash {
    size_t operator()(const TextDigest& d) const { return d.lo; }  // already uniform
  };
  using Eq = std::equal_to<TextDigest>;
  using Stored = TextDigest;
  static const TextDigest& Make(const TextDigest& d) { return d; }
};

template <typename K, typename V, size_t Shards = 32>
class ShardedMap {
  using Traits = ShardedMapKeyTraits<K>;
  using Hash = typename Traits::Hash;
  using Eq = typename Traits::Eq;
  using Stored = typename Traits::Stored;

 public:
  static constexpr size_t kShards = Shards;

  template <typename Q = K>
  std::optional<V> Load(const Q& key) const {
    const Shard& s = ShardFor(key);
    MutexLock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  void Store(const K& key, V value) {
    Shard& s = ShardFor(key);
    MutexLock lock(s.mu);
    s.map.insert_or_assign(Traits::Make(key), std::move(value));
  }

  bool Erase(const K& key) {
    Shard& s = ShardFor(key);
    MutexLock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    s.map.erase(it);
    return true;
  }

  // Runs f(V* current_or_null) under the shard lock; f returns the value to keep
  // (std::nullopt erases). Use for read-modify-write steps that must not race.
  template <typename Q = K, typename F>
  void Update(const Q& key, F&& f) {
    Shard& s = ShardFor(key);
    MutexLock lock(s.mu);
    UpdateLocked(s, key, std::forward<F>(f));
  }

  // Batch forms of Load and Update: the keys are taken shard by shard, each shard locked once,
  // so that a batch pays no lock per key and the cache misses of its lookups overlap.
  // found(i, const V&) runs for every keys[i] present, under its shard's lock.
  template <typename Q, typename F>
  void LoadEach(std::span<const Q> keys, F&& found) const {
    const ShardOrder by = OrderByShard(keys);
    for (size_t s = 0; s < Shards; ++s) {
      if (by.start[s] == by.start[s + 1]) continue;
      const Shard& shard = shards_[s];
      MutexLock lock(shard.mu);
      for (uint32_t k = by.start[s]; k < by.start[s + 1]; ++k) {
        const uint32_t i = by.order[k];
        if (auto it = shard.map.find(keys[i]); it != shard.map.end()) found(i, it->second);
      }
    }
  }
  // f(i, V* current_or_null) for every keys[i], as Update does; a shard's keys are taken in
  // their order in keys, so a repeated key sees the result of its earlier occurrence.
  template <typename Q, typename F>
  void UpdateEach(std::span<const Q> keys, F&& f) {
    const ShardOrder by = OrderByShard(keys);
    for (size_t s = 0; s < Shards; ++s) {
      if (by.start[s] == by.start[s + 1]) continue;
      Shard& shard = shards_[s];
      MutexLock lock(shard.mu);
      for (uint32_t k = by.start[s]; k < by.start[s + 1]; ++k) {
        const uint32_t i = by.order[k];
        UpdateLocked(shard, keys[i], [&](V* current) { return f(i, current); });
      }
    }
  }

  // Visits every entry, one shard at a time (the shard is locked while it is visited). Keys of
  // string maps are given as std::string_view.
  template <typename F>
  void Range(F&& f) const {
    for (const Shard& s : shards_) {
      MutexLock lock(s.mu);
      for (const auto& [k, v] : s.map) f(View(k), v);
    }
  }

  // The same for the entries of one shard (0 <= shard < kShards) alone.
  template <typename F>
  void RangeShard(size_t shard, F&& f) const {
    const Shard& s = shards_[shard];
    MutexLock lock(s.mu);
    for (const auto& [k, v] : s.map) f(View(k), v);
  }
  // Removes the entries of one shard for which drop(key, value) is true, under that shard's
  // lock only: a map is pruned shard by shard, never locked whole. Returns how many went.
  template <typename F>
  size_t EraseIfInShard(size_t shard, F&& drop) {
    Shard& s = shards_[shard];
    MutexLock lock(s.mu);
    return absl::erase_if(s.map,
                          [&](const auto& entry) { return drop(View(entry.first), entry.second); });
  }

  std::vector<std::pair<K, V>> Snapshot() const {
    std::vector<std::pair<K, V>> out;
    Range([&](const auto& k, const V& v) { out.emplace_back(K(k), v); });
    return out;
  }

  size_t Size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      MutexLock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable Mutex mu;
    // Open addressing (one flat array of slots per shard): a lookup costs one probe of a
    // control-byte group and mostly one key comparison, with no allocation per entry.
    absl::flat_hash_map<Stored, V, Hash, Eq> map ABSL_GUARDED_BY(mu);
  };

  template <typename Q, typename F>
  static void UpdateLocked(Shard& s, const Q& key, F&& f) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) {
    auto it = s.map.find(key);
    std::optional<V> next = f(it == s.map.end() ? nullptr : &it->second);
    if (next) {
      if (it == s.map.end()) {
        s.map.emplace(Traits::Make(key), std::move(*next));
      } else {
        it->second = std::move(*next);
      }
    } else if (it != s.map.end()) {
      s.map.erase(it);
    }
  }

  // Key positions grouped by shard (a counting sort): shard s has order[start[s]..start[s+1]),
  // in key order.
  struct ShardOrder {
    std::array<uint32_t, Shards + 1> start{};
    std::vector<uint32_t> order;
  };
  template <typename Q>
  static ShardOrder OrderByShard(std::span<const Q> keys) {
    ShardOrder by;
    std::vector<uint32_t> shard_of(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      shard_of[i] = static_cast<uint32_t>(ShardIndex(Hash{}(keys[i])));
      ++by.start[shard_of[i] + 1];
    }
    for (size_t s = 0; s < Shards; ++s) by.start[s + 1] += by.start[s];
    by.order.resize(keys.size());
    auto next = by.start;
    for (size_t i = 0; i < keys.size(); ++i)
      by.order[next[shard_of[i]]++] = static_cast<uint32_t>(i);
    return by;
  }

  static std::string_view View(const CompactKey& k) { return k.view(); }
  template <typename T>
  static const T& View(const T& k) {
    return k;
  }

  // The shard comes from the hash's top bits: the map inside a shard reads its low bits.
  static size_t ShardIndex(size_t hash) {
    return static_cast<size_t>((static_cast<unsigned __int128>(hash) * Shards) >> 64);
  }
  template <typename Q>
  Shard& ShardFor(const Q& key) {
    return shards_[ShardIndex(Hash{}(key))];
  }
  template <typename Q>
  const Shard& ShardFor(const Q& key) const {
    return shards_[ShardIndex(Hash{}(key))];
  }

  std::array<Shard, Shards> shards_;
};

}  // namespace obv::tools
