// The metric-metadata refresher: downloads the monitoring service's metric list
// ("DescribeMetricMetaList", all pages) at most every 60 minutes and publishes it as the run
// context's MMInfo table by one reference swap.
#pragma once

#include <memory>
#include <string>

#include "metrics/metrics_loader/metric_context.h"
#include "metrics/metrics_meta/metric_meta.h"
#include "sdk/client/client.h"
#include "utils/global_vars/global_vars.h"
#include "utils/http/transport.h"

namespace obv::metrics {

void FetchMetricMetaInfo(MetricContext& mc, const AppContext& app, http::Transport& transport);
void queryMetricMetaWrapper(MetricContext& mc, const AppContext& app, http::Transport& transport);
// One page into table; returns the number of pages, or -1 on failure.
int64_t queryMetricMeta(sdk::client::Client& client, const std::string& page, int64_t size,
                        metrics_meta::MetricMetaInfo& table, const AppContext& app);

}  // namespace obv::metrics
