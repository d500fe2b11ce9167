// Detection tasks: pages of the account's task configurations ("TaskConfigList"), one
// DetectInfoItem per task (name, type, target, group) in the detection store.
// Every function may run in parallel with others on the same store.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/cache/item_stores.h"
#include "metrics/metrics_loader/refresh_env.h"
#include "sdk/sdk.h"
#include "utils/config/obv_conf.h"
#include "utils/global_vars/runtime.h"
#include "utils/tools/error.h"

namespace obv::detectinfo {

inline constexpr std::chrono::minutes kDetectInfoInterval{60};

// The target of a task from its JSON data: "uri" followed directly by "host" (each only when it
// is a text). Empty data gives "". Data that is not a JSON object gives an error.
Result<std::string> DetectTarget(std::string_view jsonData);

// One page ("1", ...) of size ("300") tasks in one attempt, stored; returns the total page
// count, or -1 on any failure (also an answer that is not a success).
int64_t fetchDetectInfo(const Runtime& rt, cache::InfoStore<cache::DetectInfoItem>& detects,
                        sdk::Client& client, const std::string& pageNumber,
                        const std::string& pageSize);

// One full refresh with a client of its own.
void fetchDetectInfoWrapper(const metrics::RefreshEnv& env,
                            cache::InfoStore<cache::DetectInfoItem>& detects);

// The refresher: the namespace of detection tasks, every 60 minutes.
void FetchDetectInfo(const metrics::RefreshEnv& env,
                     cache::InfoStore<cache::DetectInfoItem>& detects,
                     const config::ObvProduct& product);

}  // namespace obv::detectinfo
