// One metadata refresh of a collector: the metric metadata, and per configured product the
// hosts, resource groups, tags, descriptions, site-monitoring and detection tasks (unless
// no_meta), each in a task of its own; returns when all have ended. Each fetcher decides by
// its update flag whether its data is due.
#pragma once

#include "metrics/metrics_loader/metric_context.h"
#include "metrics/metrics_loader/refresh_env.h"
#include "utils/edgx_isp_info/edgx_isp_info.h"
#include "utils/global_vars/global_vars.h"
#include "utils/http/transport.h"

namespace obv::metrics {

// env is what each refresher uses, beside the stores of mc it writes; carriers label the edge
// nodes' descriptions. mc, app and transport serve the refreshers that still take the run
// context.
void RunMetadataRefresh(const RefreshEnv& env, MetricContext& mc, const AppContext& app,
                        http::Transport& transport, const edgx::EdgxCarriers& carriers);

}  // namespace obv::metrics
