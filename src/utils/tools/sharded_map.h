// A concurrent hash map split into shards (one mutex + one map each). Safe for any number of
// concurrent readers and writers; no outer lock is needed. Values are copied out on Load, so
// store cheap-to-copy values (e.g. std::shared_ptr<const T>) for large items.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace obv::tools {

template <typename K, typename V, size_t Shards = 32>
class ShardedMap {
 public:
  std::optional<V> Load(const K& key) const {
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
  template <typename F>
  void Update(const K& key, F&& f) {
    Shard& s = ShardFor(key);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(key);
    std::optional<V> next = f(it == s.map.end() ? nullptr : &it->second);
    if (next) {
      if (it == s.map.end()) {
        s.map.emplace(key, std::move(*next));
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
    std::unordered_map<K, V> map;
  };

  Shard& ShardFor(const K& key) { return shards_[std::hash<K>{}(key) % Shards]; }
  const Shard& ShardFor(const K& key) const { return shards_[std::hash<K>{}(key) % Shards]; }

  std::array<Shard, Shards> shards_;
};

}  // namespace obv::tools
