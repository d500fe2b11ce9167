// The refresh protocol every metadata refresher follows: check the update flag of its key,
// log the check, run the refresh when it is due and then record the time of the check.
// Stateless; the update record of the run context carries its own lock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/metrics/info_cache.h"
#include "metrics/metrics_loader/metric_context.h"
#include "utils/global_vars/global_vars.h"

namespace obv::metrics {

// Logs "<name> check local key:[..], flag:[..], querytime:[..]"; when due runs refresh() and
// records the check time under key, whatever the refresh did. Returns whether it ran.
template <typename F>
bool RunRefreshProtocol(MetricContext& mc, std::string_view name, const std::string& key,
                        std::chrono::nanoseconds interval, const AppContext& app, F&& refresh) {
  const UpdateFlag f = checkLocalUpdateFlag(mc, key, interval, app);
  app.log().Info("{} check local key:[{}], flag:[{}], querytime:[{}]", name, key, f.flag, f.now);
  if (!f.flag) return false;
  std::forward<F>(refresh)();
  setLocalUpdateFlag(mc, key, f.now);
  return true;
}

}  // namespace obv::metrics
