// Monitored hosts of the compute product: pages of hosts running the monitoring agent
// ("DescribeMonitoringAgentHosts"), one HostInfoItem per host with one chosen address, then the
// monitor groups of the hosts outside the cloud ("host-" ids, "DescribeMonitorGroupByInstance")
// joined into the label "__obv_group_names__" of their items.
// Every function may run in parallel with others on the same store; a client may be shared by
// the tasks of one refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/cache/item_stores.h"
#include "metrics/metrics_loader/refresh_env.h"
#include "sdk/sdk.h"
#include "utils/config/deployment_profile.h"
#include "utils/config/obv_conf.h"
#include "utils/global_vars/runtime.h"
#include "utils/tools/error.h"
#include "utils/tools/mutex.h"
#include "utils/tools/paged_answer.h"

namespace obv::hostinfo {

inline constexpr std::chrono::minutes kHostInfoInterval{30};
inline constexpr size_t kGroupChunk = 100;  // host ids per monitor-group query
inline constexpr int kGroupWorkers = 15;    // monitor-group workers and queue room
inline constexpr size_t kMaxGroupNames = 5;
inline constexpr std::string_view kGroupNamesLabel = "__obv_group_names__";

// The monitoring service's answers: one page of hosts ("DescribeMonitoringAgentHosts") and the
// monitor groups of some hosts ("DescribeMonitorGroupByInstance").
struct HostInfoResp : tools::PagedAnswer {
  std::vector<cache::HostInfoItem> hosts;
};
struct GroupItem {
  std::string GroupName, InstanceId, Product;
  int64_t GroupId = 0;
};
struct GroupResp : tools::PagedAnswer {
  std::vector<GroupItem> groups;
};
Result<HostInfoResp> DecodeHosts(std::string_view body);
Result<GroupResp> DecodeGroups(std::string_view body);

// One address of a comma-separated list, or "": the smallest private one (10., 172., 192.,
// in text order), the smallest other one, or the first one.
std::string GetFirstIntranetIP(std::string_view ipGroup);
std::string GetFirstInternetIP(std::string_view ipGroup);
std::string GetFirstIntxxnetIP(std::string_view ipGroup);
// The address the account's hosts are labelled with: private for the accounts of the
// "intranet_ip_accounts" profile list, public for an empty user id, else the first one.
std::string ChooseHostIP(std::string_view ipGroup, const std::string& userId,
                         const config::DeploymentProfile& profile);

// Monitor-group names of one host: group id -> name; the label value is the names of the five
// smallest ids joined by ",".
std::string JoinGroupNames(const std::map<int64_t, std::string>& groups);

// The "host-" ids found by the page tasks, guarded by mu.
struct HostIdList {
  tools::Mutex mu;
  std::vector<std::string> ids ABSL_GUARDED_BY(mu);
};

// One page ("1", "2", ...) of hosts, stored; returns the total page count (or -1) and the last
// error after three failed attempts.
std::pair<int64_t, Status> fetchHostInfoInner(const metrics::RefreshEnv& env,
                                              cache::InfoStore<cache::HostInfoItem>& hosts,
                                              sdk::Client& client, const std::string& pageNumber,
                                              HostIdList& hostIds);

// Monitor groups of the hosts, 100 ids per query, on 15 workers fed through a bounded queue.
void fetchHostObvGroupInfoWrapper(const metrics::RefreshEnv& env,
                                  cache::InfoStore<cache::HostInfoItem>& hosts, sdk::Client& client,
                                  const std::vector<std::string>& ids);
// One query of at most 100 ids; the groups go into the stored items of the hosts.
Status fetchHostObvGroupInfoInner(const Runtime& rt, cache::InfoStore<cache::HostInfoItem>& hosts,
                                  sdk::Client& client, const std::string& logid,
                                  const std::vector<std::string>& chunk);

// One full refresh with a client of its own.
void fetchHostInfoWrapper(const metrics::RefreshEnv& env,
                          cache::InfoStore<cache::HostInfoItem>& hosts);

// The refresher: the products of the namespaces with hosts (the compute one), every 30 minutes.
void FetchHostInfo(const metrics::RefreshEnv& env, cache::InfoStore<cache::HostInfoItem>& hosts,
                   const config::ObvProduct& product);

}  // namespace obv::hostinfo
