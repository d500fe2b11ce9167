/*
 * Tells whether a key is due for a refresh, from the time recorded for it in mc.cacheUpdateRecord.
 * Check and record are separate calls, each taking the mutex for itself.
 */
#include "metrics/metrics/info_cache.h"

namespace obv::metrics {

UpdateFlag checkLocalUpdateFlag(MetricContext& mc, const std::string& key,
                                std::chrono::nanoseconds interval, const AppContext& app) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(app.clock->Now().time_since_epoch()).count();
  const int64_t interval_s = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  bool flag = true;
  {
    std::lock_guard lock(mc.cacheUpdateRecordMu);
    auto it = mc.cacheUpdateRecord.find(key);
    // A key without a record is due. With a record of 1000 and an interval of 300 s, 1299 is too
    // early and 1300 is due.
    if (it != mc.cacheUpdateRecord.end()) flag = now - it->second >= interval_s;
  }
  app.log().Info("checkLocalUpdateFlag key[{}], querytime[{}], flag[{}]", key, now, flag);
  return {flag, now};
}

void setLocalUpdateFlag(MetricContext& mc, const std::string& key, int64_t at) {
  std::lock_guard lock(mc.cacheUpdateRecordMu);
  mc.cacheUpdateRecord.insert_or_assign(key, at);
}

}  // namespace obv::metrics
