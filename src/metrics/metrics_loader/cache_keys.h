// The cache keys of one account: the keys of its item stores and of their update flags, each
// "<account identity>:<suffix>". Built once per collector; read-only.
#pragma once

#include <string>
#include <string_view>

namespace obv::metrics {

struct CacheKeys {
  std::string cacheHostInfoHashmapKey, cacheHostInfoUpdateKey;
  std::string cacheTagInfoHashmapKey, cacheTagInfoUpdateKey;
  std::string cacheDescInfoHashmapKey, cacheDescInfoUpdateKey;
  std::string cacheTaskInfoHashmapKey, cacheTaskInfoUpdateKey;
  std::string cacheRMInfoHashmapKey, cacheRMInfoUpdateKey;
  std::string cacheDetectInfoHashmapKey, cacheDetectInfoUpdateKey;
  std::string cacheMetricMetaInfoHashmapkey, cacheMetricMetaInfoUpdateKey;
  std::string cacheLogMonitorMetricMetaHashmapkey;
};

// The keys of the account identity (getUniqueKeyForUserIdentityMeta).
void InitCacheStrategy(CacheKeys& keys, std::string_view identity);

}  // namespace obv::metrics
