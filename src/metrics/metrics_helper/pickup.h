// Choice of the period and the statistic of a configured metric that gives none, from built-in
// rules and the account's metric metadata. Read-only; callable from any task.
#pragma once

#include <string>

#include "metrics/metrics_loader/metric_context.h"
#include "utils/global_vars/global_vars.h"

namespace obv::metrics {

// The period in seconds as text, or empty when none can be chosen.
std::string PeriodPickUp(const MetricContext& mc, const std::string& ns, const std::string& metric,
                         const AppContext& app);
// One statistic name, or empty.
std::string StatisticsPickUp(const MetricContext& mc, const std::string& ns,
                             const std::string& metric, const AppContext& app);

}  // namespace obv::metrics
