/*
 * Fills the host store in two stages: first the pages of monitored hosts, then the names of the
 * groups that the hosts belong to. fetchHostInfoWrapper reads page one for the page count, has the
 * remaining pages fetched, and lets each page add its "host-" ids to one locked list.
 * fetchHostObvGroupInfoWrapper then cuts the list into chunks and passes them through a bounded
 * queue to a set of workers. The second stage updates items that the first one stored, so it must
 * not start before the page tasks have ended.
 */
#include "metrics/hostinfo/host_info.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <optional>
#include <random>

#include "metrics/cache/info_cache.h"
#include "metrics/cache/refresh_call.h"
#include "utils/namespace/catalogue.h"
#include "utils/tools/defer.h"
#include "utils/tools/gofmt.h"
#include "utils/tools/helpers.h"
#include "utils/tools/json_read.h"
#include "utils/tools/paged_answer.h"
#include "utils/tools/retry.h"
#include "utils/tools/task_group.h"
#include "utils/tools/unix_time.h"

namespace obv::hostinfo {

// "IpGroup" is taken over as sent, a comma-separated list; fetchHostInfoInner later narrows it to
// one address.
Result<HostInfoResp> DecodeHosts(std::string_view body) {
  using enum tools::PagedField;
  return tools::DecodePagedList(
      body, {kRequestId, kPageSize, kPageNumber, kPageTotal, kTotal, kCode, kSuccess},
      &HostInfoResp::hosts, {"Hosts", "Host"}, "Host",
      [](tools::JsonFields& hf, cache::HostInfoItem& h) {
        hf.Str("InstanceId", h.InstanceID)
            .Str("Region", h.Region)
            .Str("IpGroup", h.IPGroup)
            .Str("HostName", h.HostName);
      });
}

// This answer has no paging fields. Each record ties one group to one instance, and
// fetchHostObvGroupInfoInner gathers them by host.
Result<GroupResp> DecodeGroups(std::string_view body) {
  using enum tools::PagedField;
  return tools::DecodePagedList(body, {kRequestId, kCode, kSuccess}, &GroupResp::groups,
                                {"GroupList"}, "GroupList",
                                [](tools::JsonFields& gf, GroupItem& g) {
                                  gf.Str("GroupName", g.GroupName)
                                      .Str("InstanceId", g.InstanceId)
                                      .Str("Product", g.Product)
                                      .Int("GroupId", g.GroupId);
                                });
}

namespace {

using namespace std::chrono_literals;

constexpr const char* kVersion = "2019-01-01";

// One generator per thread, so parallel page tasks need no lock. The range gives five digits each
// time, which helps to tell apart log ids made in the same second.
int RandomSuffix() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<int>(10000, 19999)(gen);
}

// The views point into list, whose text must outlive them. Empty parts are dropped: "a,,b," gives
// "a" and "b", and an empty text gives nothing.
std::vector<std::string_view> SplitIPs(std::string_view list) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // After a trailing comma start equals the size; find then gives npos, nothing is added, and end
  // + 1 ends the loop.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool IsPrivate(std::string_view ip) {
  return ip.starts_with("10.") || ip.starts_with("172.") || ip.starts_with("192.");
}

// Compares the addresses as text, which makes the choice independent of their order in the list.
// Of two that differ only in the last part, one ending in ".10" comes before one ending in ".9".
// With no match the result is empty.
std::string SmallestWhere(std::string_view list, bool want_private) {
  std::optional<std::string_view> best;
  for (auto ip : SplitIPs(list)) {
    if (IsPrivate(ip) != want_private) continue;
    if (!best || ip < *best) best = ip;
  }
  return best ? std::string(*best) : std::string();
}

// Three attempts; 500 ms after throttling, 100 ms after a status other than 200.
tools::RetryPolicy MonitorRetry(std::string_view fn, const std::string& logid, logs::Logger& log) {
  return {.attempts = 3,
          .pause = 100ms,
          .throttle_pause = 500ms,
          .log = &log,
          .name = std::string(fn),
          .id = "id:" + logid};
}

// One call of a monitoring API: the body of a 200 answer, else the failure and what follows.
tools::Attempt<std::string> CallMonitor(sdk::Client& client, sdk::CommonRequest& req,
                                        std::string_view fn, const std::string& logid,
                                        logs::Logger& log) {
  auto r = cache::CallLogged(client, req, fmt::format("{} request fail id:{},", fn, logid), log);
  if (!r) return std::unexpected(std::move(r.error()));
  // A failed call keeps the follow-up that CallLogged chose for it, whereas an answer with another
  // status is given kPause here, the shorter of the two waits.
  if (r->GetHttpStatus() != 200) {
    log.Error("{} http status not 200, id:{}, status:{}", fn, logid, r->GetHttpStatus());
    return std::unexpected(
        tools::AttemptFailure{Error("httpstatus not 200"), tools::AfterFailure::kPause});
  }
  return r->TakeHttpContent();
}

// The decoded answer; a failure is logged with the whole body.
template <typename T>
Result<T> LogUnmarshal(Result<T> decoded, std::string_view fn, const std::string& logid,
                       const std::string& body, logs::Logger& log) {
  // Adds the log line and nothing more: the result goes back unchanged, error included.
  if (!decoded) {
    log.Error("{} unmarshal fail, id:{}, err:{}, respString:{}", fn, logid,
              tools::OneLine(decoded.error().text()), tools::OneLine(body));
  }
  return decoded;
}

// A queue with room for `cap` entries: Put blocks while it is full, Take blocks while it is
// empty and open, and gives nothing once it is closed and empty. Thread-safe.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t cap) : cap_(cap) {}
  void Put(T v) {
    // Put does not look at closed_, so a producer has to put its last entry before it calls Close.
    tools::MutexLock lock(mu_);
    while (q_.size() >= cap_) not_full_.Wait(mu_);
    q_.push_back(std::move(v));
    not_empty_.NotifyOne();
  }
  void Close() {
    tools::MutexLock lock(mu_);
    closed_ = true;
    // All waiting takers have to wake, as each must see for itself that the queue is closed.
    // Waking one would leave the others waiting for good.
    not_empty_.NotifyAll();
  }
  std::optional<T> Take() {
    tools::MutexLock lock(mu_);
    while (q_.empty() && !closed_) not_empty_.Wait(mu_);
    // The wait ends on an entry or on closing, so an empty queue here is a closed one. Entries put
    // before Close are still handed out.
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    // One entry taken makes room for one, so waking a single blocked Put is enough.
    not_full_.NotifyOne();
    return v;
  }

 private:
  const size_t cap_;
  tools::Mutex mu_;
  tools::CondVar not_full_, not_empty_;
  std::deque<T> q_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace

// "First" means the smallest in text order, here among the private addresses; GetFirstIntxxnetIP
// in contrast goes by the order of the list.
std::string GetFirstIntranetIP(std::string_view ipGroup) { return SmallestWhere(ipGroup, true); }

std::string GetFirstInternetIP(std::string_view ipGroup) { return SmallestWhere(ipGroup, false); }

// Takes the first non-empty part of the list, whether private or not.
std::string GetFirstIntxxnetIP(std::string_view ipGroup) {
  const auto ips = SplitIPs(ipGroup);
  return ips.empty() ? std::string() : std::string(ips.front());
}

// The account list is asked before the user id is tested. For a list "P,Q" with P private and Q
// public, a listed account gets P, an empty user id gets Q, and other accounts get P because it
// stands first. The first two choices can come out empty even if the list holds addresses.
std::string ChooseHostIP(std::string_view ipGroup, const std::string& userId,
                         const config::DeploymentProfile& profile) {
  if (profile.InList("intranet_ip_accounts", userId)) return GetFirstIntranetIP(ipGroup);
  if (userId.empty()) return GetFirstInternetIP(ipGroup);
  return GetFirstIntxxnetIP(ipGroup);
}

// The map is walked in ascending group id, so the text does not depend on the order of the answer.
// Groups 7 "b" and 3 "a" give "a,b", while 3 with an empty name and 7 "b" give ",b".
std::string JoinGroupNames(const std::map<int64_t, std::string>& groups) {
  std::string out;
  size_t n = 0;
  for (const auto& [id, name] : groups) {
    // Checked before the comma is added, so a cut list does not end in one.
    if (n == kMaxGroupNames) break;
    if (n++ > 0) out += ',';  // also after an empty name: one comma between every two
    out += name;
  }
  return out;
}

// Fetches one page, stores its hosts and adds their ids to hostIds. Returns the total page count
// without an error, or -1 with the error left after the retries. Several pages may be fetched at
// once on the same hostIds, which is why that list has its own lock.
std::pair<int64_t, Status> fetchHostInfoInner(const metrics::RefreshEnv& env,
                                              cache::InfoStore<cache::HostInfoItem>& hosts,
                                              sdk::Client& client, const std::string& pageNumber,
                                              HostIdList& hostIds) {
  constexpr std::string_view kFn = "fetchHostInfoInner";
  const Runtime& rt = env.rt;
  auto& log = rt.log();
  const std::string& uid = env.conf.credential.user_id;
  const std::string logid =
      fmt::format("queryid:{}:{}:{}", uid, tools::UnixSeconds(*rt.clock), RandomSuffix());
  auto start = rt.clock->Now();
  auto resp = tools::CallWithRetry(
      MonitorRetry(kFn, logid, log), *rt.clock, rt.stop,
      [&](int) {
        // Set anew on each attempt, so the logged time covers the last attempt and the work after
        // it, but not the earlier tries and their pauses.
        start = rt.clock->Now();
        sdk::CommonRequest req =
            cache::CentralRequest(client, "monitor", kVersion, "DescribeMonitoringAgentHosts");
        req.QueryParams["PageNumber"] = pageNumber;
        req.QueryParams["PageSize"] = "200";
        return CallMonitor(client, req, kFn, logid, log);
      },
      [&](const std::string& body, int) {
        return LogUnmarshal(DecodeHosts(body), kFn, logid, body, log);
      });
  if (!resp) return {-1, resp.error()};
  std::vector<std::string> found;
  for (auto& host : resp->hosts) {
    host.QueryTime = tools::UnixSeconds(*rt.clock);
    // Replaces the address list by the one chosen address, and so has to happen before the hosts
    // are stored.
    host.IPGroup = ChooseHostIP(host.IPGroup, uid, env.profile);
    // Hosts with other ids are stored as well, but they are not queued for the group lookup.
    if (host.InstanceID.starts_with("host-")) found.push_back(host.InstanceID);
  }
  // Read before the vector is handed to StoreEach, so the log line does not depend on what is left
  // in it.
  const size_t count = resp->hosts.size();
  metrics::StoreEach(hosts, resp->hosts);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(rt.clock->Now() - start).count();
  log.Info(
      "fetchHostInfoInner id:{}, requestid:{}, output_len:[{}], add hostlist cnt:{}, "
      "time_usage:{}",
      logid, resp->RequestId, count, found.size(), ms);
  {
    // Taken after the request and the storing are done, so page tasks hold the lock just for
    // moving their ids and do not wait for each other's calls.
    tools::MutexLock lock(hostIds.mu);
    for (auto& id : found) hostIds.ids.push_back(std::move(id));
  }
  return {resp->PageTotal, std::nullopt};
}

// Asks for the groups of one chunk of hosts in a single request and writes the joined names into
// the items already in the store. Hosts that are not stored are not created here.
Status fetchHostObvGroupInfoInner(const Runtime& rt, cache::InfoStore<cache::HostInfoItem>& hosts,
                                  sdk::Client& client, const std::string& logid,
                                  const std::vector<std::string>& chunk) {
  constexpr std::string_view kFn = "fetchHostObvGroupInfoInner";
  auto& log = rt.log();
  auto resp = tools::CallWithRetry(
      MonitorRetry(kFn, logid, log), *rt.clock, rt.stop,
      [&](int) {
        sdk::CommonRequest req = cache::CentralRequest(client, "monitor", kVersion,
                                                       "DescribeMonitorGroupByInstance", "GET");
        // The parameter names count from 1: chunk[0] is sent as "InstanceIds.1" and chunk[1] as
        // "InstanceIds.2".
        for (size_t i = 0; i < chunk.size(); ++i) {
          req.QueryParams["InstanceIds." + std::to_string(i + 1)] = chunk[i];
        }
        return CallMonitor(client, req, kFn, logid, log);
      },
      [&](const std::string& body, int) {
        return LogUnmarshal(DecodeGroups(body), kFn, logid, body, log);
      });
  if (!resp) return resp.error();
  log.Info("fetchHostObvGroupInfoInner id:{}, requestid:{}, output_len:[{}]", logid,
           resp->RequestId, resp->groups.size());
  std::unordered_map<std::string, std::map<int64_t, std::string>> byHost;
  // The inner map orders the groups by id, which fixes the order of the joined names. If a host
  // and group pair occurs twice, the later name stays.
  for (auto& g : resp->groups) byHost[g.InstanceId][g.GroupId] = std::move(g.GroupName);
  auto found = metrics::CacheUnivInfoLoadBatch(hosts, chunk);
  // Without loaded items there is nothing to update, and the chunk still counts as done.
  if (!found) return std::nullopt;
  for (const auto& [id, host] : *found) {
    auto it = byHost.find(id);
    // A host that the answer does not mention keeps its item, and thus the group names it may
    // already have.
    if (it == byHost.end() || it->second.empty()) continue;
    // The loaded item is not changed in place: a copy gets the new group names and then replaces
    // it in the store.
    cache::HostInfoItem updated = *host;
    updated.ObvGroupInfo = {{std::string(kGroupNamesLabel), JoinGroupNames(it->second)}};
    metrics::gCacheUniInfoStore(hosts, id, std::move(updated));
  }
  return std::nullopt;
}

// One feeding task cuts ids into chunks and kGroupWorkers tasks work them off, so at most that
// many group requests run at once from this call. Returns when all chunks are done.
void fetchHostObvGroupInfoWrapper(const metrics::RefreshEnv& env,
                                  cache::InfoStore<cache::HostInfoItem>& hosts, sdk::Client& client,
                                  const std::vector<std::string>& ids) {
  const Runtime& rt = env.rt;
  if (ids.empty()) {
    rt.log().Info("fetchHostObvGroupInfoWrapper hostidlist empty");
    return;
  }
  const std::string logid = "query_host_obv_group:" + env.conf.credential.user_id;
  BoundedQueue<std::vector<std::string>> queue(kGroupWorkers);
  tools::TaskGroup tasks;
  // Feeding has a task of its own because Put blocks on a full queue. Done here before the workers
  // start, it would hang as soon as there are more than kGroupWorkers chunks.
  tasks.Spawn("hostgrp-feed", [&] {
    for (size_t i = 0; i < ids.size(); i += kGroupChunk) {
      // Cuts the last chunk short: with a chunk size of c, 2c + 1 ids give chunks of c, c and 1.
      const size_t end = std::min(ids.size(), i + kGroupChunk);
      queue.Put(std::vector<std::string>(ids.begin() + static_cast<ptrdiff_t>(i),
                                         ids.begin() + static_cast<ptrdiff_t>(end)));
    }
    // Without this the workers would wait in Take for good once the last chunk is gone.
    queue.Close();
  });
  for (int w = 0; w < kGroupWorkers; ++w) {
    // The worker number is captured by value because the loop changes it; the other captures are
    // references that stay valid until Wait returns.
    tasks.Spawn("hostgrp-" + std::to_string(w), [&, w] {
      const std::string wid = logid + ":" + std::to_string(w);
      while (auto chunk = queue.Take()) {
        // The returned status is not looked at, so a failed chunk leaves its hosts as they are and
        // the worker goes on with the next one.
        fetchHostObvGroupInfoInner(rt, hosts, client, wid, *chunk);
      }
      rt.log().Info("fetchHostObvGroupInfoWrapper routineid:{}, logid:{} no more data", w, wid);
    });
  }
  // The tasks refer to the local queue and to the caller's ids and client, so the function must
  // not return before they have ended.
  tasks.Wait();
}

void fetchHostInfoWrapper(const metrics::RefreshEnv& env,
                          cache::InfoStore<cache::HostInfoItem>& hosts) {
  const Runtime& rt = env.rt;
  // Declared first so that it also runs on the early returns below.
  tools::Defer done(tools::TimeConsumption("fetchHostInfoWrapper time_usage", rt));
  const auto client = env.ClientOrLog("fetchHostInfoWrapper err info: ");
  if (!client) return;
  HostIdList hostIds;
  const auto [pages, err] = fetchHostInfoInner(env, hosts, *client, "1", hostIds);
  // Page one decides about the whole refresh, since the number of further pages comes from it. A
  // count of 0 without an error is also logged as a failure and ends here, before any group
  // lookup.
  if (pages <= 0 || err) {
    rt.log().Error("fetchHostInfoWrapper firtfetch fail totalpage:{}, err:{}", pages,
                   tools::StringfyError(err));
    return;
  }
  rt.log().Info("fetchHostInfoWrapper firtfetch succ totalpage:{}", pages);
  // Starts at 2 because page one is stored. A later page that fails adds no ids, and the group
  // stage runs with those that were found.
  cache::FetchPagesPaced(2, pages, 2, rt, "host-page", [&](int64_t page) {
    fetchHostInfoInner(env, hosts, *client, std::to_string(page), hostIds);
  });
  // The page tasks have ended: the list is this task's alone.
  std::vector<std::string> ids;
  {
    tools::MutexLock lock(hostIds.mu);
    ids.swap(hostIds.ids);
  }
  rt.log().Info("fetchHostInfoWrapper host count:{}", ids.size());
  if (!ids.empty()) fetchHostObvGroupInfoWrapper(env, hosts, *client, ids);
}

void FetchHostInfo(const metrics::RefreshEnv& env, cache::InfoStore<cache::HostInfoItem>& hosts,
                   const config::ObvProduct& product) {
  if (!nmsp::FactsOf(product.namespace_).hosts) return;
  // The update key has no namespace in it, so all products with hosts share one refresh state per
  // key.
  cache::RunRefreshProtocol(env.updates, "FetchHostInfo", env.keys.cacheHostInfoUpdateKey,
                            kHostInfoInterval, env.rt, [&] { fetchHostInfoWrapper(env, hosts); });
}

}  // namespace obv::hostinfo
