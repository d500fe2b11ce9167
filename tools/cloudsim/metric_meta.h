// "DescribeMetricMetaList": pages through the world's metric catalogue (every namespace's
// metrics in file order), optionally filtered by "Namespace" and "MetricName".
// Stateless; safe from any thread.
#pragma once

#include "cloudsim/operation.h"

namespace obv::cloudsim {

inline constexpr int64_t kMetaDefaultPageSize = 30;
inline constexpr int64_t kMetaMaxPageSize = 10000;

SimResponse DescribeMetricMetaList(const CallContext& call);

}  // namespace obv::cloudsim
