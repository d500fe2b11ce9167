/*
 * Fills the resource store with the resources of one product, each labelled with the name of its
 * resource group. FetchRMInfo turns away namespaces without a listing and hands the rest to the
 * refresh protocol, whose work function gets a client, loads the group table and then lists the
 * resources. The groups come first because each stored resource looks up its group name in that
 * table, which the page tasks share read-only. Both listings fetch page 1 alone to learn the page
 * count and then spread the remaining pages over parallel tasks.
 */
#include "metrics/resourcemanagerinfo/rm_info.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "metrics/cache/info_cache.h"
#include "utils/tools/defer.h"
#include "utils/tools/gofmt.h"
#include "utils/tools/helpers.h"
#include "utils/tools/json_read.h"
#include "utils/tools/mutex.h"
#include "utils/tools/paged_answer.h"
#include "utils/tools/retry.h"
#include "utils/tools/task_group.h"
#include "utils/tools/token_bucket.h"
#include "utils/tools/unix_time.h"

namespace obv::resourcemanagerinfo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVersion = "2020-03-31";
// The same page size twice, as text for the request and as a number for PageCount. Change both
// together: the number is the fallback when an answer carries no positive page size.
constexpr const char* kPageSize = "100";
constexpr int64_t kPageSizeN = 100;
constexpr int64_t kMaxGroupPageTasks = 32;

sdk::CommonRequest NewRequest(sdk::Client& client, const char* action) {
  sdk::CommonRequest req;
  req.Method = "POST";
  req.Scheme = "https";
  req.Domain = client.CentralEndpoint("resourcemanager");
  req.Version = kVersion;
  req.ApiName = action;
  return req;
}

// One call: the answer's body, else the failure (logged) with the throttling pause after
// throttling.
tools::Attempt<std::string> Call(sdk::Client& client, sdk::CommonRequest& req, std::string_view fn,
                                 logs::Logger& log) {
  auto r = client.ProcessCommonRequest(req);
  if (!r) {
    log.Error("{} fail req:{} resp:{} err:{}", fn, tools::OneLine(req.String()),
              tools::OneLine(r.error().Response().String()), tools::OneLine(r.error().Error()));
    return std::unexpected(tools::ApiCallFailure(r.error()));
  }
  return r->TakeHttpContent();
}

// The paging members of both list answers.
constexpr auto kListFields = {tools::PagedField::kTotalCount, tools::PagedField::kPageSize,
                              tools::PagedField::kRequestId, tools::PagedField::kPageNumber};

Result<tools::ListAnswer<RMResourceGroupItem>> DecodeGroups(const std::string& body) {
  return tools::DecodeListAnswer<RMResourceGroupItem>(
      body, kListFields, {"ResourceGroups", "ResourceGroup"}, "ResourceGroup",
      [](tools::JsonFields& f, RMResourceGroupItem& g) -> Status {
        f.Str("Id", g.ID).Str("DisplayName", g.DisplayName);
        return std::nullopt;
      });
}

Result<tools::ListAnswer<cache::RMResourceItem>> DecodeResources(const std::string& body) {
  return tools::DecodeListAnswer<cache::RMResourceItem>(
      body, kListFields, {"Resources", "Resource"}, "Resource",
      [](tools::JsonFields& f, cache::RMResourceItem& it) -> Status {
        // ResourceGroupName and QueryTime are read here, but fetchRMResourceInfo overwrites both
        // before the item is stored.
        f.Str("ResourceGroupName", it.ResourceGroupName)
            .Str("ResourceGroupId", it.ResourceGroupID)
            .Str("ResourceId", it.InstanceID)
            .Str("Service", it.Service)
            .Str("ResourceType", it.ResourceType)
            .Str("RegionId", it.RegionID)
            .Str("CreateDate", it.CreateDate)
            .Int("QueryTime", it.QueryTime);
        return std::nullopt;
      });
}

}  // namespace

// Returns a pointer into the catalogue's row, not a copy. An unknown namespace and a known one
// with an empty listing both give nullptr, so callers need a single test.
const RMListing* RMListingOf(std::string_view ns) {
  const nmsp::Namespace* row = nmsp::FindNamespace(ns);
  return row && !row->resourceGroups.empty() ? &row->resourceGroups : nullptr;
}

// With total 250 and pageSize 100 the division gives 2 and the remainder 50 adds one page, so 3; a
// total of 200 gives exactly 2. Testing the remainder separately avoids the overflow that total +
// size - 1 could cause for a huge total. The check for a positive size also keeps zero out of the
// division.
int64_t PageCount(int64_t total, int64_t pageSize, int64_t requested) {
  const int64_t size = pageSize > 0 ? pageSize : requested;
  if (total <= 0 || size <= 0) return 0;
  return total / size + (total % size != 0 ? 1 : 0);
}

RMGroupPage fetchRMGroupInfo(sdk::Client& client, const std::string& pageNumber,
                             const Runtime& rt) {
  tools::Defer done(
      tools::TimeConsumption("fetchRMGroupInfo pageno:" + pageNumber + " time_usage", rt));
  auto& log = rt.log();
  auto resp = tools::CallWithRetry(
      {.attempts = 3,
       .throttle_pause = 500ms,
       .log = &log,
       .name = "fetchRMGroupInfo",
       .id = "pageno:" + pageNumber},
      *rt.clock, rt.stop,
      [&](int) -> tools::Attempt<std::string> {
        sdk::CommonRequest req = NewRequest(client, "ListResourceGroups");
        req.QueryParams["Status"] = "OK";
        req.QueryParams["PageNumber"] = pageNumber;
        req.QueryParams["PageSize"] = kPageSize;
        return Call(client, req, "fetchRMGroupInfo", log);
      },
      [&](const std::string& body, int attempt) {
        auto decoded = DecodeGroups(body);
        if (!decoded) {
          log.Error("fetchRMGroupInfo pageno:{} unmarshal retry:{}, err:{}, resp:{}", pageNumber,
                    attempt, tools::OneLine(decoded.error().text()), tools::Excerpt(body));
        }
        return decoded;
      });
  // The default RMGroupPage has pages at -1, which tells a failure apart from an answer with a
  // total of 0, where pages is 0.
  if (!resp) return {};
  log.Info("fetchRMGroupInfo pageno:{} requestId:{}", pageNumber, resp->RequestId);
  return {PageCount(resp->TotalCount, resp->PageSize, kPageSizeN), std::move(resp->entries)};
}

RMGroupTable fetchRMGroupInfoWrapper(sdk::Client& client, const Runtime& rt) {
  auto first = fetchRMGroupInfo(client, "1", rt);
  // Page 1 supplies the page count, so nothing further can be fetched without it.
  // fetchRMInfoWrapper takes the empty table as a sign to end the refresh.
  if (first.pages <= 0 || first.groups.empty()) {
    rt.log().Error("fetchRMGroupInfoWrapper get totolpages fail pages:{}, datalen:{}", first.pages,
                   first.groups.size());
    return {};
  }
  std::vector<RMResourceGroupItem> all = std::move(first.groups);
  tools::Mutex mu;  // guards all while the page tasks run
  {
    // Every page at once, but on at most kMaxGroupPageTasks tasks, so that an answer with an
    // absurd page count cannot exhaust the process's threads.
    std::atomic<int64_t> next{2};
    const int64_t n = std::min<int64_t>(first.pages - 1, kMaxGroupPageTasks);
    tools::TaskGroup tasks;
    for (int64_t i = 0; i < n; ++i) {
      tasks.Spawn("rmgroup-page", [&] {
        // The shared counter hands each page number to exactly one task, and a task takes the next
        // one as soon as it is free, so a slow page holds up only its own task. With 5 pages, 4
        // tasks share pages 2 to 5; with 200 pages, 32 tasks share pages 2 to 200.
        for (int64_t page = next++; page <= first.pages; page = next++) {
          auto p = fetchRMGroupInfo(client, std::to_string(page), rt);
          // A page that failed or came back empty is left out; the table is built from the pages
          // that did arrive.
          if (p.pages == -1 || p.groups.empty()) continue;
          tools::MutexLock lock(mu);
          for (auto& g : p.groups) all.push_back(std::move(g));
        }
      });
    }
  }
  RMGroupTable table;
  // The task group has gone out of scope by now, so all is read without the mutex. For an id that
  // occurs twice the entry appended last wins, and pages from 2 on are appended in the order they
  // finish.
  for (auto& g : all) table.insert_or_assign(g.ID, g);
  rt.log().Info("fetchRMGroupInfoWrapper group done, datalen:{}", all.size());
  return table;
}

int64_t fetchRMResourceInfo(const metrics::RefreshEnv& env,
                            cache::InfoStore<cache::RMResourceItem>& rms, sdk::Client& client,
                            const std::string& pageNumber, const RMGroupTable& groups,
                            const std::string& service, const std::string& resourceType,
                            bool filter) {
  const Runtime& rt = env.rt;
  auto& log = rt.log();
  const std::string logid = fmt::format("pn:{}, svc:{}, rsc:{}, uid:{}", pageNumber, service,
                                        resourceType, env.conf.credential.user_id);
  auto resp = tools::CallWithRetry(
      {.attempts = 2, .pause = 1s}, *rt.clock, rt.stop,
      [&](int) -> tools::Attempt<std::string> {
        sdk::CommonRequest req = NewRequest(client, "ListResources");
        req.QueryParams["PageNumber"] = pageNumber;
        req.QueryParams["PageSize"] = kPageSize;
        if (filter) {
          req.QueryParams["Service"] = service;
          req.QueryParams["ResourceType"] = resourceType;
        }
        auto body = Call(client, req, "fetchRMResourceInfo", log);
        if (!body) {
          // Throttling must be logged before next is overwritten below, since afterwards it looks
          // like any other failure.
          if (body.error().next == tools::AfterFailure::kThrottlePause) {
            log.Error("fetchRMResourceInfo throttling logid:{}", logid);
          }
          body.error().next = tools::AfterFailure::kPause;  // 1 s after any failed call
        }
        return body;
      },
      [&](const std::string& body, int attempt) {
        auto decoded = DecodeResources(body);
        if (!decoded) {
          log.Error("fetchRMResourceInfo unmarshal fail logid:{}, retry:{}, err:{}, resp:{}", logid,
                    attempt, tools::OneLine(decoded.error().text()), tools::Excerpt(body));
        }
        return decoded;
      });
  if (!resp) return -1;
  log.Info("fetchRMResourceInfo succ logid:{}, requestId:{}, total:{}, curlen:{}", logid,
           resp->RequestId, resp->TotalCount, resp->entries.size());
  for (auto& item : resp->entries) {
    auto g = groups.find(item.ResourceGroupID);
    item.ResourceGroupName = g == groups.end() ? std::string() : g->second.DisplayName;
    item.QueryTime = tools::UnixSeconds(*rt.clock);
    // The key is a copy because item is moved away in the same call; a reference to
    // item.InstanceID could end up naming an emptied string.
    const std::string key = item.InstanceID;
    metrics::gCacheUniInfoStore(rms, key, std::move(item));
  }
  return PageCount(resp->TotalCount, resp->PageSize, kPageSizeN);
}

void fetchRMResourceInfoWrapper(const metrics::RefreshEnv& env,
                                cache::InfoStore<cache::RMResourceItem>& rms, sdk::Client& client,
                                const config::ObvProduct& product, const RMGroupTable& groups) {
  const RMListing* listing = RMListingOf(product.namespace_);
  if (listing == nullptr) return;
  const Runtime& rt = env.rt;
  tools::Defer done(tools::TimeConsumption("fetchRMResourceInfoWrapper time_usage", rt));
  const std::string service(listing->service), type(listing->resourceType);
  // Page 1 runs in this thread: it stores its own resources, and its return value says how many
  // pages there are. Both 0 (nothing listed) and -1 (failed) end the listing here.
  const int64_t pages = fetchRMResourceInfo(env, rms, client, "1", groups, service, type, true);
  if (pages <= 0) {
    rt.log().Info("fetchRMResourceInfoWrapper get pages fail:{}", pages);
    return;
  }
  tools::TokenBucket limiter(20, *rt.clock);
  tools::TaskGroup tasks;
  for (int64_t page = 2; page <= pages; ++page) {
    if (!limiter.Take(rt.stop)) break;
    // page is captured by value because the loop goes on changing it. The other captures are
    // references; they stay valid because tasks is declared after what they name and is therefore
    // destroyed first.
    tasks.Spawn("rmres-page", [&, page] {
      fetchRMResourceInfo(env, rms, client, std::to_string(page), groups, service, type, true);
    });
  }
}

void fetchRMInfoWrapper(const metrics::RefreshEnv& env,
                        cache::InfoStore<cache::RMResourceItem>& rms,
                        const config::ObvProduct& product) {
  const Runtime& rt = env.rt;
  tools::Defer done(tools::TimeConsumption("fetchRMInfoWarpper time_usage", rt));
  const auto client = env.ClientOrLog("fetchRMInfoWrapper err info: ");
  if (!client) return;
  const RMGroupTable groups = fetchRMGroupInfoWrapper(*client, rt);
  // Without a group table no resource is listed, so stored entries do not have their group names
  // replaced by blanks.
  if (groups.empty()) {
    rt.log().Error("fetchRMInfoWarpper groupinfo nil");
    return;
  }
  fetchRMResourceInfoWrapper(env, rms, *client, product, groups);
}

void FetchRMInfo(const metrics::RefreshEnv& env, cache::InfoStore<cache::RMResourceItem>& rms,
                 const config::ObvProduct& product) {
  // Tested before the refresh protocol, so a namespace without a listing does not reach the update
  // key. The key ends in the namespace, which gives each namespace its own refresh record.
  if (RMListingOf(product.namespace_) == nullptr) return;
  cache::RunRefreshProtocol(
      env.updates, "FetchRMInfo", env.keys.cacheRMInfoUpdateKey + ":" + product.namespace_,
      kRMInfoInterval, env.rt, [&] { fetchRMInfoWrapper(env, rms, product); });
}

}  // namespace obv::resourcemanagerinfo
