// One metadata refresh of a collector: the metric metadata, and per configured product the
// hosts, resource groups, tags, descriptions, site-monitoring and detection tasks (unless
// no_meta), each in a task of its own; returns when all have ended. Each fetcher decides by
// its update flag whether its data is due.
#pragma once

#include "metrics/cache/item_stores.h"
#include "metrics/metrics_loader/refresh_env.h"
#include "metrics/metrics_meta/metric_meta.h"
#include "utils/edgx_isp_info/edgx_isp_info.h"
#include "utils/selfmon/registry.h"

namespace obv::metrics {

// env is what each refresher uses; stores and meta are what they write; carriers label the
// edge nodes' descriptions. track (null: none) counts each kind's calls, time and items, and
// the round.
void RunMetadataRefresh(const RefreshEnv& env, cache::ItemStores& stores,
                        metrics_meta::MetricMetaRef& meta, const edgx::EdgxCarriers& carriers,
                        selfmon::CollectorTrack* track = nullptr);

}  // namespace obv::metrics
