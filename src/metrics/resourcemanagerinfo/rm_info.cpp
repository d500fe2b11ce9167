#include "metrics/resourcemanagerinfo/rm_info.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "metrics/cache/info_cache.h"
#include "metrics/metrics_loader/build_client.h"
#include "utils/tools/defer.h"
#include "utils/tools/gofmt.h"
#include "utils/tools/helpers.h"
#include "utils/tools/json_read.h"
#include "utils/tools/paged_answer.h"
#include "utils/tools/retry.h"
#include "utils/tools/task_group.h"
#include "utils/tools/token_bucket.h"
#include "utils/tools/unix_time.h"

namespace obv::resourcemanagerinfo {
namespace {

using metrics::MetricContext;
using namespace std::chrono_literals;

constexpr const char* kVersion = "2020-03-31";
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

std::string Head(const std::string& body, size_t n = 200) { return body.substr(0, n); }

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

struct GroupsResp : tools::PagedAnswer {
  std::vector<RMResourceGroupItem> groups;
};

Result<GroupsResp> DecodeGroups(const std::string& body) {
  auto root = tools::ParseJsonObject(body);
  if (!root) return std::unexpected(root.error());
  GroupsResp r;
  tools::JsonFields f(*root);
  tools::ReadPagedAnswer(f, r, kListFields);
  for (const auto* e : f.Array({"ResourceGroups", "ResourceGroup"})) {
    RMResourceGroupItem g;
    tools::JsonFields gf(*e, "ResourceGroup");
    gf.Str("Id", g.ID).Str("DisplayName", g.DisplayName);
    if (gf.Err()) return std::unexpected(*gf.Err());
    r.groups.push_back(std::move(g));
  }
  if (f.Err()) return std::unexpected(*f.Err());
  return r;
}

struct ResourcesResp : tools::PagedAnswer {
  std::vector<cache::RMResourceItem> resources;
};

Result<ResourcesResp> DecodeResources(const std::string& body) {
  auto root = tools::ParseJsonObject(body);
  if (!root) return std::unexpected(root.error());
  ResourcesResp r;
  tools::JsonFields f(*root);
  tools::ReadPagedAnswer(f, r, kListFields);
  for (const auto* e : f.Array({"Resources", "Resource"})) {
    cache::RMResourceItem it;
    tools::JsonFields rf(*e, "Resource");
    rf.Str("ResourceGroupName", it.ResourceGroupName)
        .Str("ResourceGroupId", it.ResourceGroupID)
        .Str("ResourceId", it.InstanceID)
        .Str("Service", it.Service)
        .Str("ResourceType", it.ResourceType)
        .Str("RegionId", it.RegionID)
        .Str("CreateDate", it.CreateDate)
        .Int("QueryTime", it.QueryTime);
    if (rf.Err()) return std::unexpected(*rf.Err());
    r.resources.push_back(std::move(it));
  }
  if (f.Err()) return std::unexpected(*f.Err());
  return r;
}

}  // namespace

const RMListing* RMListingOf(std::string_view ns) {
  const nmsp::Namespace* row = nmsp::FindNamespace(ns);
  return row && !row->resourceGroups.empty() ? &row->resourceGroups : nullptr;
}

int64_t PageCount(int64_t total, int64_t pageSize, int64_t requested) {
  const int64_t size = pageSize > 0 ? pageSize : requested;
  if (total <= 0 || size <= 0) return 0;
  return total / size + (total % size != 0 ? 1 : 0);
}

RMGroupPage fetchRMGroupInfo(MetricContext&, sdk::Client& client, const std::string& pageNumber,
                             const AppContext& app) {
  tools::Defer done(
      tools::TimeConsumption("fetchRMGroupInfo pageno:" + pageNumber + " time_usage", app));
  auto& log = app.log();
  auto resp = tools::CallWithRetry(
      {.attempts = 3,
       .throttle_pause = 500ms,
       .log = &log,
       .name = "fetchRMGroupInfo",
       .id = "pageno:" + pageNumber},
      *app.clock, app.stop,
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
                    attempt, tools::OneLine(decoded.error().text()), Head(body));
        }
        return decoded;
      });
  if (!resp) return {};
  log.Info("fetchRMGroupInfo pageno:{} requestId:{}", pageNumber, resp->RequestId);
  return {PageCount(resp->TotalCount, resp->PageSize, kPageSizeN), std::move(resp->groups)};
}

RMGroupTable fetchRMGroupInfoWrapper(MetricContext& mc, sdk::Client& client,
                                     const AppContext& app) {
  auto first = fetchRMGroupInfo(mc, client, "1", app);
  if (first.pages <= 0 || first.groups.empty()) {
    app.log().Error("fetchRMGroupInfoWrapper get totolpages fail pages:{}, datalen:{}", first.pages,
                    first.groups.size());
    return {};
  }
  std::vector<RMResourceGroupItem> all = std::move(first.groups);
  std::mutex mu;
  {
    // Every page at once, but on at most kMaxGroupPageTasks tasks, so that an answer with an
    // absurd page count cannot exhaust the process's threads.
    std::atomic<int64_t> next{2};
    const int64_t n = std::min<int64_t>(first.pages - 1, kMaxGroupPageTasks);
    tools::TaskGroup tasks;
    for (int64_t i = 0; i < n; ++i) {
      tasks.Spawn("rmgroup-page", [&] {
        for (int64_t page = next++; page <= first.pages; page = next++) {
          auto p = fetchRMGroupInfo(mc, client, std::to_string(page), app);
          if (p.pages == -1 || p.groups.empty()) continue;
          std::lock_guard lock(mu);
          for (auto& g : p.groups) all.push_back(std::move(g));
        }
      });
    }
  }
  RMGroupTable table;
  for (auto& g : all) table.insert_or_assign(g.ID, g);
  app.log().Info("fetchRMGroupInfoWrapper group done, datalen:{}", all.size());
  return table;
}

int64_t fetchRMResourceInfo(MetricContext& mc, sdk::Client& client, const std::string& pageNumber,
                            const RMGroupTable& groups, const std::string& service,
                            const std::string& resourceType, bool filter, const AppContext& app) {
  auto& log = app.log();
  const std::string logid = fmt::format("pn:{}, svc:{}, rsc:{}, uid:{}", pageNumber, service,
                                        resourceType, mc.ObvProdConf.credential.user_id);
  auto resp = tools::CallWithRetry(
      {.attempts = 2, .pause = 1s}, *app.clock, app.stop,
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
                    attempt, tools::OneLine(decoded.error().text()), Head(body));
        }
        return decoded;
      });
  if (!resp) return -1;
  log.Info("fetchRMResourceInfo succ logid:{}, requestId:{}, total:{}, curlen:{}", logid,
           resp->RequestId, resp->TotalCount, resp->resources.size());
  for (auto& item : resp->resources) {
    auto g = groups.find(item.ResourceGroupID);
    item.ResourceGroupName = g == groups.end() ? std::string() : g->second.DisplayName;
    item.QueryTime = tools::UnixSeconds(*app.clock);
    const std::string key = item.InstanceID;
    metrics::gCacheUniInfoStore(mc, key, std::move(item), app);
  }
  return PageCount(resp->TotalCount, resp->PageSize, kPageSizeN);
}

void fetchRMResourceInfoWrapper(MetricContext& mc, sdk::Client& client,
                                const config::ObvProduct& product, const RMGroupTable& groups,
                                const AppContext& app) {
  const RMListing* listing = RMListingOf(product.namespace_);
  if (listing == nullptr) return;
  tools::Defer done(tools::TimeConsumption("fetchRMResourceInfoWrapper time_usage", app));
  const std::string service(listing->service), type(listing->resourceType);
  const int64_t pages = fetchRMResourceInfo(mc, client, "1", groups, service, type, true, app);
  if (pages <= 0) {
    app.log().Info("fetchRMResourceInfoWrapper get pages fail:{}", pages);
    return;
  }
  tools::TokenBucket limiter(20, *app.clock);
  const auto token = app.stop;
  tools::TaskGroup tasks;
  for (int64_t page = 2; page <= pages; ++page) {
    if (!limiter.Take(token)) break;
    tasks.Spawn("rmres-page", [&, page] {
      fetchRMResourceInfo(mc, client, std::to_string(page), groups, service, type, true, app);
    });
  }
}

void fetchRMInfoWrapper(MetricContext& mc, const config::ObvProduct& product, const AppContext& app,
                        http::Transport& transport) {
  tools::Defer done(tools::TimeConsumption("fetchRMInfoWarpper time_usage", app));
  auto client = metrics::buildClient(mc, mc.ObvProdConf.credential, false, app, transport);
  if (!client) {
    app.log().Error("fetchRMInfoWrapper err info: {}", tools::StringfyError(client.error()));
    return;
  }
  const RMGroupTable groups = fetchRMGroupInfoWrapper(mc, **client, app);
  if (groups.empty()) {
    app.log().Error("fetchRMInfoWarpper groupinfo nil");
    return;
  }
  fetchRMResourceInfoWrapper(mc, **client, product, groups, app);
}

void FetchRMInfo(MetricContext& mc, const config::ObvProduct& product, const AppContext& app,
                 http::Transport& transport) {
  if (RMListingOf(product.namespace_) == nullptr) return;
  metrics::RunRefreshProtocol(mc, "FetchRMInfo", mc.cacheRMInfoUpdateKey + ":" + product.namespace_,
                              kRMInfoInterval, app,
                              [&] { fetchRMInfoWrapper(mc, product, app, transport); });
}

}  // namespace obv::resourcemanagerinfo
