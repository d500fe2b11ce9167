// The metric-metadata refresher: downloads the monitoring service's metric list
// ("DescribeMetricMetaList", all pages) at most every 60 minutes and publishes it as the
// account's metadata table by one reference swap.
#pragma once

#include <cstdint>
#include <string>

#include "metrics/metrics_loader/refresh_env.h"
#include "metrics/metrics_meta/metric_meta.h"
#include "sdk/client/client.h"
#include "sdk/sdk.h"
#include "utils/global_vars/runtime.h"

namespace obv::metrics {

void FetchMetricMetaInfo(const RefreshEnv& env, metrics_meta::MetricMetaRef& meta);
void queryMetricMetaWrapper(const RefreshEnv& env, metrics_meta::MetricMetaRef& meta);
// The request of one page of the metric list, page size `size`.
sdk::CommonRequest MetricMetaListRequest(sdk::client::Client& client, const std::string& page,
                                         int64_t size);
// One page into table; returns the number of pages, or -1 on failure.
int64_t queryMetricMeta(sdk::client::Client& client, const std::string& page, int64_t size,
                        metrics_meta::MetricMetaInfo& table, const Runtime& rt);

}  // namespace obv::metrics
