/*
 * Decides whether a refresh is due from the time stored under its key, and wraps the refresh in
 * that check and its log lines. RunRefreshProtocol hands the time read by checkLocalUpdateFlag to
 * setLocalUpdateFlag after the refresh returns. The check and the recording share the map
 * cacheUpdateRecord of the MetricContext and take its mutex separately, so it is not held while
 * the refresh runs.
 */
#include "metrics/cache/info_cache.h"

#include "utils/tools/gofmt.h"
#include "utils/tools/helpers.h"
#include "utils/tools/unix_time.h"

namespace obv::metrics {

UpdateFlag checkLocalUpdateFlag(MetricContext& mc, const std::string& key,
                                std::chrono::nanoseconds interval, const AppContext& app) {
  const int64_t now = tools::UnixSeconds(*app.clock);
  const int64_t interval_s = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  // Stays true for a key without a record, so its first refresh runs.
  bool flag = true;
  {
    std::lock_guard lock(mc.cacheUpdateRecordMu);
    auto it = mc.cacheUpdateRecord.find(key);
    // With 1000 recorded and a 60 s interval, 1059 is not due and 1060 is.
    if (it != mc.cacheUpdateRecord.end()) flag = now - it->second >= interval_s;
  }
  app.log().Info("checkLocalUpdateFlag key[{}], querytime[{}], flag[{}]", key, now, flag);
  return {flag, now};
}

void setLocalUpdateFlag(MetricContext& mc, const std::string& key, int64_t at) {
  std::lock_guard lock(mc.cacheUpdateRecordMu);
  mc.cacheUpdateRecord.insert_or_assign(key, at);
}

void RunRefreshProtocol(MetricContext& mc, const std::string& name, const std::string& key,
                        std::chrono::nanoseconds interval, const AppContext& app,
                        const std::function<void()>& refresh, std::string_view skip_line) {
  auto& log = app.log();
  const auto done = tools::TimeConsumption(name + " done time_usage", app);
  log.Info("{} start at:{}", name, tools::FormatLocalTime(app.clock->Now()));
  const UpdateFlag check = checkLocalUpdateFlag(mc, key, interval, app);
  log.Info("{} check local key:[{}], flag:[{}], querytime:[{}]", name, key, check.flag, check.now);
  if (!check.flag) {
    if (!skip_line.empty()) log.Info("{}", skip_line);
  } else {
    refresh();
    setLocalUpdateFlag(mc, key, check.now);
  }
  done();
}

}  // namespace obv::metrics
