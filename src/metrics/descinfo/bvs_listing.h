// Buckets of the object-storage service as description items: lists every bucket of the
// account page by page and stores one DescInfoItem per bucket under "bvs_bucket_<name>".
// Runs in the bucket namespace's own task; safe alongside other refreshes.
#pragma once

#include <cstdint>
#include <string>

#include "metrics/metrics_loader/metric_context.h"
#include "utils/global_vars/global_vars.h"
#include "utils/http/transport.h"

namespace obv::descinfo {

void fetchDescinfoByTokenBvs(metrics::MetricContext& ctx, int64_t pageSize, const AppContext& app,
                             http::Transport& transport);

// The object-storage host of the cloud's home region under the collector's cloud settings.
std::string BvsHomeEndpoint(const metrics::MetricContext& ctx, const AppContext& app);

}  // namespace obv::descinfo
