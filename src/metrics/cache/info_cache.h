// Access to the enrichment cache: load, store and batch load of items of one kind in its store,
// and the update flags that space the refreshes (update_record.h). Every operation may be
// called from any task; the stores are concurrent maps and the update record has its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics/cache/cache_items.h"
#include "metrics/cache/info_store.h"
#include "metrics/cache/update_record.h"
#include "utils/global_vars/runtime.h"
#include "utils/tools/error.h"

namespace obv::metrics {

using cache::checkLocalUpdateFlag;
using cache::RunRefreshProtocol;
using cache::setLocalUpdateFlag;
using cache::UpdateFlag;

// The item under key (an immutable snapshot), or null when none is stored.
template <cache::CacheItemIntf T>
std::shared_ptr<const T> gCacheUniInfoLoad(const cache::InfoStore<T>& store, std::string_view key) {
  return store.Load(key);
}

// Puts item under key, replacing an earlier one. The in-process store never fails.
template <cache::CacheItemIntf T>
Status gCacheUniInfoStore(cache::InfoStore<T>& store, const std::string& key, T item) {
  store.Store(key, std::move(item));
  return std::nullopt;
}
template <cache::CacheItemIntf T>
Status gCacheUniInfoStore(cache::InfoStore<T>& store, const std::string& key,
                          std::shared_ptr<const T> item) {
  store.Store(key, std::move(item));
  return std::nullopt;
}

// Puts every item under its instance id.
template <cache::CacheItemIntf T>
void StoreEach(cache::InfoStore<T>& store, std::vector<T>& items) {
  for (auto& item : items) {
    std::string key(item.GetInstanceID());
    store.Store(key, std::move(item));
  }
}

// The found items of keys; nullopt for an empty key list.
template <cache::CacheItemIntf T>
std::optional<std::unordered_map<std::string, std::shared_ptr<const T>>> CacheUnivInfoLoadBatch(
    const cache::InfoStore<T>& store, const std::vector<std::string>& keys) {
  if (keys.empty()) return std::nullopt;
  std::unordered_map<std::string, std::shared_ptr<const T>> out;
  for (const auto& key : keys) {
    if (auto item = store.Load(key)) out.insert_or_assign(key, std::move(item));
  }
  return out;
}

}  // namespace obv::metrics
