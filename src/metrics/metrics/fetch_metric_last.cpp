/*
 * Keeps one collector's task open until the root context is cancelled. A credential that lacks its
 * user id, access key or secret ends it at once instead. Both ways out report on gStopDone and
 * then log the time used.
 */
#include "metrics/metrics/fetch_metric_last.h"

#include "utils/tools/gofmt.h"
#include "utils/tools/helpers.h"

namespace obv::metrics {

void FetchMetricLast(MetricContext& mc, const AppContext& app) {
  auto& log = app.log();
  const auto time_usage = tools::TimeConsumption("FetchMetricLast time_usage", app);
  log.Info("FetchMetricLast start query at:{}", tools::FormatLocalTime(app.clock->Now()));

  const auto& c = mc.ObvProdConf.credential;
  if (c.user_id.empty() || c.access_key.empty() || c.access_secret.empty()) {
    // The secret appears as a mask or as nothing, which still shows which value was empty.
    log.Error("FetchMetricLast user info empty uid:{}, ak:{}, sk:{}", c.user_id, c.access_key,
              c.access_secret.empty() ? "" : "******");
    gStopDone.Report();
    time_usage();
    return;
  }

  // Collection runs until the root context is cancelled.
  const auto token = app.CxCtx.get_token();
  while (!token.stop_requested()) app.clock->SleepFor(std::chrono::hours(1), token);

  gStopDone.Report();
  log.Info("FetchMetricLast done");
  time_usage();
}

}  // namespace obv::metrics
