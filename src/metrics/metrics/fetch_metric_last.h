// The collector of one credential: runs from start until the stop signal, then reports its
// end on gStopDone.
#pragma once

#include "metrics/metrics_loader/metric_context.h"
#include "utils/global_vars/global_vars.h"

namespace obv::metrics {

void FetchMetricLast(MetricContext& mc, const AppContext& app);

}  // namespace obv::metrics
