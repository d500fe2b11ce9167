// One collector's run context: its configuration, formatting rules, cache keys and stores.
// Shared by every task of the collector. The stores are concurrent maps; the update record
// and service_endpoint are guarded by their own locks; everything else is read-only after
// LoadConfig.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "metrics/cache/item_stores.h"
#include "metrics/cache/update_record.h"
#include "metrics/metrics_loader/cache_keys.h"
#include "metrics/metrics_loader/service_endpoint.h"
#include "metrics/metrics_meta/metric_meta.h"
#include "utils/config/deployment_profile.h"
#include "utils/config/namespace_conf.h"
#include "utils/config/obv_conf.h"
#include "utils/global_vars/runtime.h"
#include "utils/tools/error.h"
#include "utils/tools/sharded_map.h"

namespace obv::metrics {

struct MetricContext : CacheKeys {
  // Time of the last refresh per update key.
  cache::UpdateRecord updates;

  config::ObvNamespaceConf ObvNmspConf;
  config::ObvConf ObvProdConf;

  // Item stores and the series enrichment made from them.
  cache::ItemStores stores;

  // Cursor cache: cursor key -> cursor.
  tools::ShardedMap<std::string, std::string> gCacheCursorInfo;
  // Metric metadata of the account; absent until the first download.
  metrics_meta::MetricMetaRef MMInfo;
  // Duplicate filter: series key "<namespace>:<metric>:<distinct id>" -> last time written. Keys
  // are kept as digests: an entry costs tens of bytes, not the key's length plus a heap block.
  tools::ShardedMap<tools::TextDigest, int64_t> gCacheMetricInstanceLastTimestamp;

  // service_endpoint as the pull tasks rewrite it (the configuration keeps the configured one).
  ServiceEndpoint endpoint;
};

// Builds a run context from one credential's configuration (the plain reader's values with that
// credential): the full loader's defaults and checks, the namespace rules and the cache keys.
Result<std::shared_ptr<MetricContext>> LoadConfig(config::ObvConf conf, const Runtime& rt,
                                                  const config::DeploymentProfile& profile);
void InitCacheStrategy(MetricContext& mc);

// The account identity: user_id, else the access key id.
std::string getUniqueKeyForUserIdentityMeta(const config::ObvCredential& cred);
std::string getUniqueKeyForUserIdentityData(const config::ObvCredential& cred);
// "cursor:<identity>:<namespace>:<metric>".
std::string BuildKeyMetricCursor(std::string_view identity, std::string_view ns,
                                 std::string_view metric);

}  // namespace obv::metrics
