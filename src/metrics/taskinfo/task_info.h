// Site-monitoring tasks: pages of the account's tasks ("DescribeSiteMonitorList"), one
// NetworkmonitorTaskItem per task (name and target address) in the task store.
// Every function may run in parallel with others on the same store.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "metrics/cache/item_stores.h"
#include "metrics/metrics_loader/refresh_env.h"
#include "sdk/sdk.h"
#include "utils/config/obv_conf.h"
#include "utils/global_vars/runtime.h"
#include "utils/tools/error.h"
#include "utils/tools/paged_answer.h"

namespace obv::taskinfo {

inline constexpr std::chrono::minutes kTaskInfoInterval{60};
inline constexpr int64_t kTaskPageSize = 200;

// One page of the site-monitoring tasks ("DescribeSiteMonitorList").
struct TaskListResp : tools::PagedAnswer {
  std::string CodeText;  // "Code" is a text in this answer
  std::vector<cache::NetworkmonitorTaskItem> tasks;
};
Result<TaskListResp> DecodeTasks(std::string_view body);

// Pages of `total` tasks at `size` per page, rounded up (none for size 0 or less).
int64_t TaskPageCount(int64_t total, int64_t size);

// One page of tasks, stored; a browser-probe namespace asks for browser tasks only.
// Returns the service's total task count (or -1) and the error of the last attempt.
std::pair<int64_t, Status> fetchNetworkmonitorTaskInfoInner(
    const Runtime& rt, cache::InfoStore<cache::NetworkmonitorTaskItem>& tasks, sdk::Client& client,
    const std::string& ns, int64_t page, int64_t size);

// One full refresh with a client of its own.
void fetchNetworkmonitorTaskInfoWrapper(const metrics::RefreshEnv& env,
                                        cache::InfoStore<cache::NetworkmonitorTaskItem>& tasks,
                                        const config::ObvProduct& product);

// The refresher: the namespaces of probe tasks (the catalogue's Tasks), every 60 minutes.
void FetchNetworkmonitorTaskInfo(const metrics::RefreshEnv& env,
                                 cache::InfoStore<cache::NetworkmonitorTaskItem>& tasks,
                                 const config::ObvProduct& product);

}  // namespace obv::taskinfo
