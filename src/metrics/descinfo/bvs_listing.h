// Buckets of the object-storage service as description items: lists every bucket of the
// account page by page and stores one DescInfoItem per bucket under "bvs_bucket_<name>".
// Runs in the bucket namespace's own task; safe alongside other refreshes.
#pragma once

#include <cstdint>
#include <string>

#include "metrics/cache/cache_items.h"
#include "metrics/cache/info_store.h"
#include "metrics/metrics_loader/refresh_env.h"
#include "utils/config/deployment_profile.h"
#include "utils/config/obv_conf.h"
#include "utils/http/transport.h"

namespace obv::descinfo {

void fetchDescinfoByTokenBvs(const metrics::RefreshEnv& env,
                             cache::InfoStore<cache::DescInfoItem>& descs, int64_t pageSize,
                             http::Transport& transport);

// The object-storage host of the cloud's home region under the collector's cloud settings.
std::string BvsHomeEndpoint(const config::ObvCloud& cloud,
                            const config::DeploymentProfile& profile);

}  // namespace obv::descinfo
