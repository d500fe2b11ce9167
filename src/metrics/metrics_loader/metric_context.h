// One collector's run context: its configuration, formatting rules, cache keys and stores.
// Shared by every task of the collector. The stores are concurrent maps; the update record
// and service_endpoint are guarded by their own locks; everything else is read-only after
// LoadConfig.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "metrics/cache/info_store.h"
#include "metrics/cache/series_enrichment.h"
#include "metrics/metrics_meta/metric_meta.h"
#include "utils/config/namespace_conf.h"
#include "utils/config/obv_conf.h"
#include "utils/global_vars/global_vars.h"
#include "utils/tools/error.h"
#include "utils/tools/sharded_map.h"

namespace obv::metrics {

struct MetricContext {
  std::string cacheHostInfoHashmapKey, cacheHostInfoUpdateKey;
  std::string cacheTagInfoHashmapKey, cacheTagInfoUpdateKey;
  std::string cacheDescInfoHashmapKey, cacheDescInfoUpdateKey;
  std::string cacheTaskInfoHashmapKey, cacheTaskInfoUpdateKey;
  std::string cacheRMInfoHashmapKey, cacheRMInfoUpdateKey;
  std::string cacheDetectInfoHashmapKey, cacheDetectInfoUpdateKey;
  std::string cacheMetricMetaInfoHashmapkey, cacheMetricMetaInfoUpdateKey;
  std::string cacheLogMonitorMetricMetaHashmapkey;

  // Time of the last refresh per update key; guarded by cacheUpdateRecordMu.
  std::unordered_map<std::string, int64_t> cacheUpdateRecord;
  std::mutex cacheUpdateRecordMu;

  config::ObvNamespaceConf ObvNmspConf;
  config::ObvConf ObvProdConf;

  // Item stores of the enrichment cache, keyed by the items' instance ids.
  cache::InfoStore<cache::HostInfoItem> gCacheHostInfo;
  cache::InfoStore<cache::TagInfoItem> gCacheTagInfo;
  cache::InfoStore<cache::DescInfoItem> gCacheDescInfo;
  cache::InfoStore<cache::RMResourceItem> gCacheRMInfo;
  cache::InfoStore<cache::NetworkmonitorTaskItem> gCacheNetworkmonitorTaskinfo;
  cache::InfoStore<cache::DetectInfoItem> gCacheDetctInfo;

  // Cursor cache: cursor key -> cursor.
  tools::ShardedMap<std::string, std::string> gCacheCursorInfo;
  // Metric metadata of the account; absent until the first download.
  metrics_meta::MetricMetaRef MMInfo;
  // Duplicate filter: series key "<namespace>:<metric>:<distinct id>" -> last time written. Keys
  // are kept as digests: an entry costs tens of bytes, not the key's length plus a heap block.
  tools::ShardedMap<tools::TextDigest, int64_t> gCacheMetricInstanceLastTimestamp;
  // Series enrichment per namespace and resource (digest of the instance id and description key
  // seeded by the namespace and the tag naming), made from the tag, description and group stores; a
  // cache of what those stores hold, filled while formatting.
  mutable tools::ShardedMap<tools::TextDigest, std::shared_ptr<const cache::SeriesEnrichment>>
      gCacheSeriesEnrichment;

  // service_endpoint is rewritten once by the pull tasks; read and write it through these.
  std::string ServiceEndpoint() const;
  void SetServiceEndpoint(std::string endpoint);

 private:
  mutable std::mutex endpointMu_;
};

// Builds a run context from a configuration text (or a file when is_path).
Result<std::shared_ptr<MetricContext>> LoadConfig(const std::string& text_or_path, bool is_path,
                                                  const AppContext& app);
void InitCacheStrategy(MetricContext& mc, const AppContext& app);

std::string getUniqueKeyForUserIdentityMeta(const MetricContext& mc, const AppContext& app);
std::string getUniqueKeyForUserIdentityData(const MetricContext& mc, const AppContext& app);
// "cursor:<identity>:<namespace>:<metric>".
std::string BuildKeyMetricCursor(const MetricContext& mc, const std::string& ns,
                                 const std::string& metric, const AppContext& app);

}  // namespace obv::metrics
