// Access to the enrichment cache of a run context: load, store and batch load of items by kind
// (the item type), and the update flags that space the refreshes. Every operation may be
// called from any task; the stores are concurrent maps and the update record has its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics/cache/cache_items.h"
#include "metrics/cache/info_store.h"
#include "metrics/metrics_loader/metric_context.h"
#include "utils/global_vars/global_vars.h"
#include "utils/tools/error.h"

namespace obv::metrics {

// The store of item kind T in the run context.
inline cache::InfoStore<cache::HostInfoItem>& StoreOf(MetricContext& mc, cache::HostInfoItem*) {
  return mc.stores.gCacheHostInfo;
}
inline cache::InfoStore<cache::TagInfoItem>& StoreOf(MetricContext& mc, cache::TagInfoItem*) {
  return mc.stores.gCacheTagInfo;
}
inline cache::InfoStore<cache::DescInfoItem>& StoreOf(MetricContext& mc, cache::DescInfoItem*) {
  return mc.stores.gCacheDescInfo;
}
inline cache::InfoStore<cache::RMResourceItem>& StoreOf(MetricContext& mc, cache::RMResourceItem*) {
  return mc.stores.gCacheRMInfo;
}
inline cache::InfoStore<cache::NetworkmonitorTaskItem>& StoreOf(MetricContext& mc,
                                                                cache::NetworkmonitorTaskItem*) {
  return mc.stores.gCacheNetworkmonitorTaskinfo;
}
inline cache::InfoStore<cache::DetectInfoItem>& StoreOf(MetricContext& mc, cache::DetectInfoItem*) {
  return mc.stores.gCacheDetctInfo;
}
template <cache::CacheItemIntf T>
cache::InfoStore<T>& StoreOf(MetricContext& mc) {
  return StoreOf(mc, static_cast<T*>(nullptr));
}
template <cache::CacheItemIntf T>
const cache::InfoStore<T>& StoreOf(const MetricContext& mc) {
  return StoreOf(const_cast<MetricContext&>(mc), static_cast<T*>(nullptr));
}

// The item of kind T under key (an immutable snapshot), or null when none is stored.
template <cache::CacheItemIntf T>
std::shared_ptr<const T> gCacheUniInfoLoad(const MetricContext& mc, std::string_view key,
                                           const AppContext&) {
  return StoreOf<T>(mc).Load(key);
}

// Puts item under key, replacing an earlier one. The in-process store never fails.
template <cache::CacheItemIntf T>
Status gCacheUniInfoStore(MetricContext& mc, const std::string& key, T item, const AppContext&) {
  StoreOf<T>(mc).Store(key, std::move(item));
  return std::nullopt;
}
template <cache::CacheItemIntf T>
Status gCacheUniInfoStore(MetricContext& mc, const std::string& key, std::shared_ptr<const T> item,
                          const AppContext&) {
  StoreOf<T>(mc).Store(key, std::move(item));
  return std::nullopt;
}

// The found items of keys; nullopt for an empty key list.
template <cache::CacheItemIntf T>
std::optional<std::unordered_map<std::string, std::shared_ptr<const T>>> CacheUnivInfoLoadBatch(
    const MetricContext& mc, const std::vector<std::string>& keys, const AppContext&) {
  if (keys.empty()) return std::nullopt;
  std::unordered_map<std::string, std::shared_ptr<const T>> out;
  const auto& store = StoreOf<T>(mc);
  for (const auto& key : keys) {
    if (auto item = store.Load(key)) out.insert_or_assign(key, std::move(item));
  }
  return out;
}

struct UpdateFlag {
  bool flag = false;  // true: the refresh is due
  int64_t now = 0;    // Unix seconds of the check; record it when the refresh ran
};

// Due when the key has no record or its record is at least interval (whole seconds) old.
// Logs the check; does not change the record.
UpdateFlag checkLocalUpdateFlag(MetricContext& mc, const std::string& key,
                                std::chrono::nanoseconds interval, const AppContext& app);
// Records the time of a refresh that started at `at` (the `now` of its check).
void setLocalUpdateFlag(MetricContext& mc, const std::string& key, int64_t at);

// The refresh protocol every metadata refresher follows: logs "<name> start at:<time>", checks
// the update flag of key ("<name> check local key:[..], flag:[..], querytime:[..]"), runs
// refresh when due (else logs skip_line, when given), records the check's time whether the
// refresh fetched anything or not, and logs "<name> done time_usage <elapsed>" on every path.
void RunRefreshProtocol(MetricContext& mc, const std::string& name, const std::string& key,
                        std::chrono::nanoseconds interval, const AppContext& app,
                        const std::function<void()>& refresh, std::string_view skip_line = {});

}  // namespace obv::metrics
