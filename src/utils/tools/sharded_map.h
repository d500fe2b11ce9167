// A concurrent hash map split into shards (one mutex + one map each). Safe for any number of
// concurrent readers and writers; no outer lock is needed. Values are copied out on Load, so
// store cheap-to-copy values (e.g. std::shared_ptr<const T>) for large items. Maps with
// std::string keys are also looked up by std::string_view (without building a key) or by a
// PrehashedKey (hashed once for several maps).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace obv::tools {

// Hash and equality of a map; std::string keys get transparent ones (lookup by string_view).
template <typename K>
struct ShardedMapKeyTraits {
  using Hash = std::hash<K>;
  using Eq = std::equal_to<K>;
};
// A string key with its hash computed once, for several lookups with the same key.
struct PrehashedKey {
  explicit PrehashedKey(std::string_view k) : key(k), hash(std::hash<std::string_view>{}(k)) {}
  std::string_view key;
  size_t hash;
  explicit operator std::string() const { return std::string(key); }
  friend bool operator==(const std::string& a, const PrehashedKey& b) { return a == b.key; }
};
// Not noexcept on purpose: the standard library then keeps each node's hash code, so a lookup
// never hashes the keys of the nodes it walks past (as with std::hash<std::string>).
struct TransparentStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  size_t operator()(const PrehashedKey& k) const { return k.hash; }
};
template <>
struct ShardedMapKeyTraits<std::string> {
  using Hash = TransparentStringHash;
  using Eq = std::equal_to<>;
};

template <typename K, typename V, size_t Shards = 32>
class ShardedMap {
  using Hash = typename ShardedMapKeyTraits<K>::Hash;
  using Eq = typename ShardedMapKeyTraits<K>::Eq;

 public:
  template <typename Q = K>
  std::optional<V> Load(const Q& key) const {
    const Shard& s = ShardFor(key);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  void Store(const K& key, V value) {
    Shard& s = ShardFor(key);
    std::lock_guard lock(s.mu);
    s.map.insert_or_assign(key, std::move(value));
  }

  bool Erase(const K& key) {
    Shard& s = ShardFor(key);
    std::lock_guard lock(s.mu);
    return s.map.erase(key) > 0;
  }

  // Runs f(V* current_or_null) under the shard lock; f returns the value to keep
  // (std::nullopt erases). Use for read-modify-write steps that must not race.
  template <typename Q = K, typename F>
  void Update(const Q& key, F&& f) {
    Shard& s = ShardFor(key);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(key);
    std::optional<V> next = f(it == s.map.end() ? nullptr : &it->second);
    if (next) {
      if (it == s.map.end()) {
        s.map.emplace(K(key), std::move(*next));
      } else {
        it->second = std::move(*next);
      }
    } else if (it != s.map.end()) {
      s.map.erase(it);
    }
  }

  // Visits every entry, one shard at a time (the shard is locked while it is visited).
  template <typename F>
  void Range(F&& f) const {
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }

  std::vector<std::pair<K, V>> Snapshot() const {
    std::vector<std::pair<K, V>> out;
    Range([&](const K& k, const V& v) { out.emplace_back(k, v); });
    return out;
  }

  size_t Size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<K, V, Hash, Eq> map;
  };

  template <typename Q>
  Shard& ShardFor(const Q& key) {
    return shards_[Hash{}(key) % Shards];
  }
  template <typename Q>
  const Shard& ShardFor(const Q& key) const {
    return shards_[Hash{}(key) % Shards];
  }

  std::array<Shard, Shards> shards_;
};

}  // namespace obv::tools
