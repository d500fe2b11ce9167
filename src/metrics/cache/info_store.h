// InfoStore<T>: the store of one cache item kind, a concurrent map from key to an immutable
// snapshot of the item. Safe for any number of concurrent readers and writers: a load copies a
// pointer, a store replaces it, so a reader never sees an item change under it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/cache/cache_items.h"
#include "utils/tools/sharded_map.h"

namespace obv::cache {

template <CacheItemIntf T>
class InfoStore {
 public:
  using Item = T;
  using Ptr = std::shared_ptr<const T>;

  // The item stored under key, or null.
  Ptr Load(std::string_view key) const { return map_.Load(key).value_or(nullptr); }
  Ptr Load(const tools::PrehashedKey& key) const { return map_.Load(key).value_or(nullptr); }
  // found(i, const Ptr&) for every keys[i] present, all keys at once (one lock per shard; found
  // runs under it).
  template <typename F>
  void LoadEach(std::span<const tools::PrehashedKey> keys, F&& found) const {
    map_.LoadEach(keys, std::forward<F>(found));
  }

  // Replaces the item under key. A null item is ignored.
  void Store(const std::string& key, Ptr item) {
    if (!item) return;
    map_.Store(key, std::move(item));
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  void Store(const std::string& key, T item) {
    Store(key, std::make_shared<const T>(std::move(item)));
  }
  // Takes the item under key out; a reader that loaded it keeps its snapshot.
  void Erase(const std::string& key) {
    if (map_.Erase(key)) generation_.fetch_add(1, std::memory_order_acq_rel);
  }

  size_t Size() const { return map_.Size(); }
  // Counts the changes: what was read while it kept one value is still what the store holds.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  tools::ShardedMap<std::string, Ptr> map_;
  std::atomic<uint64_t> generation_{0};
};

}  // namespace obv::cache
