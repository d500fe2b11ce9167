// Choice of the period and the statistic of a configured metric that gives none, from built-in
// rules and the account's metric metadata. Read-only; callable from any task.
#pragma once

#include <string>

#include "metrics/metrics_meta/metric_meta.h"
#include "utils/global_vars/runtime.h"

namespace obv::metrics {

// The period in seconds as text, or empty when none can be chosen.
std::string PeriodPickUp(const metrics_meta::MetricMetaRef& meta, const std::string& ns,
                         const std::string& metric, const Runtime& rt);
// One statistic name, or empty.
std::string StatisticsPickUp(const metrics_meta::MetricMetaRef& meta, const std::string& ns,
                             const std::string& metric, const Runtime& rt);

}  // namespace obv::metrics
