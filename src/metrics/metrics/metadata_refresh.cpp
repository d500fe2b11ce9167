/*
 * Runs the metric metadata refresh as a named task and returns only after waiting for its group.
 */
#include "metrics/metrics/metadata_refresh.h"

#include "metrics/metrics/metric_meta_refresh.h"
#include "utils/tools/task_group.h"

namespace obv::metrics {

void RunMetadataRefresh(MetricContext& mc, const AppContext& app) {
  tools::TaskGroup tasks;
  tasks.Spawn("metricmeta", [&] { FetchMetricMetaInfo(mc, app); });
  tasks.Wait();
}

}  // namespace obv::metrics
