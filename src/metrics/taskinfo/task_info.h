// Site-monitoring tasks: pages of the account's tasks ("DescribeSiteMonitorList"), one
// NetworkmonitorTaskItem per task (name and target address) in the run context's cache.
// Every function may run in parallel with others on the same run context.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "metrics/metrics_loader/metric_context.h"
#include "sdk/sdk.h"
#include "utils/config/obv_conf.h"
#include "utils/global_vars/global_vars.h"
#include "utils/http/transport.h"
#include "utils/tools/error.h"

namespace obv::taskinfo {

inline constexpr std::chrono::minutes kTaskInfoInterval{60};
inline constexpr int64_t kTaskPageSize = 200;

// Pages of `total` tasks at `size` per page, rounded up (none for size 0 or less).
int64_t TaskPageCount(int64_t total, int64_t size);

// One page of tasks, stored; a browser-probe namespace asks for browser tasks only.
// Returns the service's total task count (or -1) and the error of the last attempt.
std::pair<int64_t, Status> fetchNetworkmonitorTaskInfoInner(metrics::MetricContext& mc,
                                                            const std::string& ns,
                                                            sdk::Client& client, int64_t page,
                                                            int64_t size, const AppContext& app);

// One full refresh with a client of its own.
void fetchNetworkmonitorTaskInfoWrapper(metrics::MetricContext& mc,
                                        const config::ObvProduct& product, const AppContext& app,
                                        http::Transport& transport);

// The refresher: the namespaces of probe tasks (the catalogue's Tasks), every 60 minutes.
void FetchNetworkmonitorTaskInfo(metrics::MetricContext& mc, const config::ObvProduct& product,
                                 const AppContext& app, http::Transport& transport);

}  // namespace obv::taskinfo
