// The collector of one credential: restores its cursors, refreshes the account's metadata,
// then runs the metadata loop and one pull task per configured metric until the stop signal;
// saves its cursors and reports its end on gStopDone.
#pragma once

#include <string>

#include "metrics/metrics_loader/metric_context.h"
#include "utils/global_vars/global_vars.h"

namespace obv::metrics {

void FetchMetricLast(MetricContext& mc, const AppContext& app);

// The dimension text of a pull task: the configured one with "userId" set to the account id.
std::string mergeDimension(const MetricContext& mc, const std::string& dimension,
                           const AppContext& app);

}  // namespace obv::metrics
