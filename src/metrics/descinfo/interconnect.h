// Namespaces described by several calls per region: physical connections with their border
// routers, the enterprise-network walk (networks, transit routers, attachments, border
// routers), and the IPv6, column-store and load-balancer aggregates. Each runs inside the task
// of its namespace or region and waits for the tasks it starts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/descinfo/desc_walk.h"
#include "metrics/descinfo/query_params.h"
#include "sdk/sdk.h"
#include "utils/global_vars/runtime.h"
#include "utils/tools/error.h"

namespace obv::descinfo {

// Pause after every failed transit-router or attachment attempt.
inline constexpr std::chrono::milliseconds kGnwRetryPause{400};
// Pause after every third attachment request of a kind.
inline constexpr std::chrono::milliseconds kAttachPause{100};

// The parameters of a sub-step: page size, version and action of the sub-namespace's own row,
// endpoint and region of the calling step.
DescQueryParam SubParam(std::string_view subNs, const DescQueryParam& caller);

Status fetchDescinfoUniModeNamespacePhyconn(const DescWalk& w, const std::string& logid,
                                            const DescQueryParam& p);

Status fetchDescinfoUniModeNamespaceGnw(const DescWalk& w, const DescQueryParam& p);

void fetchDescinfoUniModeNamespaceIPv6Bandwidth(const DescWalk& w, const DescQueryParam& p);
void fetchDescinfoUniModeNamespaceClickhouse(const DescWalk& w, const DescQueryParam& p);
void fetchDescinfoUniModeNamespaceLbq(const DescWalk& w, const DescQueryParam& p);

// Enterprise-network id -> the distinct regions of its transit routers, in the order found.
using TrRegionMap = std::map<std::string, std::vector<std::string>>;

// The enterprise networks of the account (every page); their ids are appended to gnwIds. An
// error only when the first page fails.
Status fetchDescinfoGnwList(const DescWalk& w, const DescQueryParam& p,
                            std::vector<std::string>& gnwIds);
// The transit routers of every network, network after network; fills trRegions.
void fetchDescinfoGnwTr(const DescWalk& w, const DescQueryParam& p,
                        const std::vector<std::string>& gnwIds, TrRegionMap& trRegions);
// One page of a network's transit routers; up to 3 attempts; the body or empty.
std::string fetchDescinfoGnwTrByPage(const DescWalk& w, const DescQueryParam& p,
                                     const std::string& pageNumber, const std::string& gnwId);
// The attachments of one kind for every (network, region) pair of trRegions.
void fetchDescinfoGnwAttach(const DescWalk& w, std::string_view kindNs, const DescQueryParam& p,
                            const TrRegionMap& trRegions);
// One token page of attachments; up to 3 attempts; the body or empty.
std::string fetchDescinfoGnwAttachByToken(const std::string& logid, const std::string& gnwId,
                                          const std::string& region, const std::string& token,
                                          const DescQueryParam& p, sdk::Client& client,
                                          const Runtime& rt);

}  // namespace obv::descinfo
