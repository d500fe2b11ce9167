#include "metrics/descinfo/fetch.h"

#include <fmt/format.h>

#include <cmath>
#include <memory>

#include "metrics/cache/info_cache.h"
#include "metrics/descinfo/bvs_listing.h"
#include "metrics/descinfo/interconnect.h"
#include "metrics/descinfo/region_domain.h"
#include "metrics/descinfo/request.h"
#include "metrics/metrics_loader/build_client.h"
#include "metrics/resourcemanagerinfo/rm_info.h"
#include "utils/namespace/catalogue.h"
#include "utils/tools/defer.h"
#include "utils/tools/gofmt.h"
#include "utils/tools/helpers.h"
#include "utils/tools/retry.h"
#include "utils/tools/task_group.h"
#include "utils/tools/token_bucket.h"

namespace obv::descinfo {
namespace {

// A token walk whose total says nothing about the walk's length stops here at the latest.
constexpr int64_t kMaxTokenPages = 10000;

using nmsp::DescribeOf;

std::string SchemeOf(const nmsp::Describe& d) { return d.https ? "https" : "http"; }

bool SkipRegion(std::string_view ns, const std::string& region, const AppContext& app) {
  switch (DescribeOf(ns).walkSkip) {
    case nmsp::WalkSkip::kNone:
      return false;
    case nmsp::WalkSkip::kVpcFamily:
      return InProfileList(app, profile_key::kVpcFamilySkipRegions, region);
    case nmsp::WalkSkip::kShardq:
      return IsProfileValue(app, profile_key::kShardqSkipRegion, region);
    case nmsp::WalkSkip::kRocketmq:
      return IsProfileValue(app, profile_key::kRocketmqSkipRegion, region);
  }
  return false;
}

// Decodes one page of page mode and hands it to the writer (the page tasks of pages 2 and up).
void PageTask(const std::string& logid, std::string_view ns, int64_t page,
              const RMGroupTable& groups, metrics::MetricContext& ctx, sdk::Client& client,
              const AppContext& app, const DescQueryParam& p) {
  const std::string body = fetchDescinfoByPageWrapper(logid, ns, std::to_string(page),
                                                      std::to_string(p.pagesize), client, p, app);
  if (body.empty()) return;
  auto rec = descinfoItemFactory(ns);
  if (!rec) return;
  if (auto err = rec->Decode(body)) {
    app.log().Error(
        "fetchDescinfoUniModePage decode fail logid:{}, loop:{}, param:{}, err:{}, "
        "resp:{}",
        logid, page, FormatParam(p), err->text(), Head(body));
  }
  app.log().Info(
      "fetchDescinfoUniModePage done logid:{}, loop:{}, param:{}, requestId:{}, "
      "resplen:{}",
      logid, page, FormatParam(p), rec->getRequestID(), rec->getTotalCount());
  writeDescInfoItem(ctx, client, p.region, ns, rec.get(), groups, app);
}

// Up to three calls, kRetryPause apart; the first non-empty body, else empty.
template <typename F>
std::string Retry3(F&& call, const AppContext& app) {
  const tools::RetryPolicy policy{.attempts = 3, .pause = kRetryPause, .pause_after_last = false};
  auto answer =
      tools::CallWithRetry(policy, *app.clock, app.stop, [&](int) -> tools::Attempt<std::string> {
        std::string body = call();
        if (!body.empty()) return body;
        return std::unexpected(
            tools::AttemptFailure{Error("no answer"), tools::AfterFailure::kPause});
      });
  return answer.value_or(std::string());
}

}  // namespace

std::string DescLogId(const metrics::MetricContext& ctx, std::string_view ns) {
  return fmt::format("{}:{}", ctx.ObvProdConf.credential.user_id, ns);
}

std::string FillRegion(std::string domain, const std::string& region) {
  static constexpr std::string_view kHole = "{regionid}";
  for (size_t pos = domain.find(kHole); pos != std::string::npos;
       pos = domain.find(kHole, pos + region.size())) {
    domain.replace(pos, kHole.size(), region);
  }
  return domain;
}

int64_t PageModePageCount(int64_t total, int64_t pageSize) {
  if (pageSize <= 0 || pageSize >= total) return 0;
  return static_cast<int64_t>(
      std::ceil(static_cast<double>(total) / static_cast<double>(pageSize)));
}

bool TokenModeGoesOn(const IDescinfo& record, const std::string& token,
                     const std::string& previousToken, int64_t pageSize, int64_t pages) {
  if (token.empty()) return false;
  if (record.spec().total == TotalRule::CountAt) {
    // The total only counts this answer's entries: the token alone decides, as long as it moves.
    return token != previousToken && pages < kMaxTokenPages;
  }
  if (pageSize <= 0) return false;
  const int64_t total = record.getTotalCount();
  const int64_t limit = total / pageSize + (total % pageSize != 0 ? 1 : 0);
  return limit >= pages;
}

void FetchDescInfo(metrics::MetricContext& ctx, const config::ObvProduct& product,
                   const AppContext& app, http::Transport& transport) {
  config::ObvProduct prod = product;
  if (const auto& as = DescribeOf(prod.namespace_).describedAs; !as.empty()) {
    prod.namespace_ = std::string(as);
  }
  if (!nmsp::FactsOf(prod.namespace_).Described()) {
    // Not described: only the start and done lines.
    app.log().Info("FetchDescInfo start at:{}", tools::FormatLocalTime(app.clock->Now()));
    tools::Defer done(tools::TimeConsumption("FetchDescInfo done time_usage", app));
    return;
  }
  const std::string key = ctx.cacheDescInfoUpdateKey + ":" + prod.namespace_;
  metrics::RunRefreshProtocol(ctx, "FetchDescInfo", key, kDescInfoInterval, app,
                              [&] { fetchDescInfoWrapper(ctx, prod, app, transport); });
}

void fetchDescInfoWrapper(metrics::MetricContext& ctx, const config::ObvProduct& product,
                          const AppContext& app, http::Transport& transport) {
  const std::string& ns = product.namespace_;
  const std::string logid = DescLogId(ctx, ns);
  auto client = metrics::buildClient(ctx, ctx.ObvProdConf.credential, false, app, transport);
  if (!client) {
    app.log().Error("fetchDescInfoWrapper build client fail logid:{}, err:{}", logid,
                    tools::StringfyError(client.error()));
    return;
  }
  sdk::Client& c = **client;
  const RMGroupTable groups = resourcemanagerinfo::fetchRMGroupInfoWrapper(ctx, c, app);
  const auto p = descQueryParams(ns, c, app);
  if (!p) return;
  const auto regions = getRegionDomainMap(c, ns, app);
  app.log().Info("fetchDescInfoWrapper logid:{}, regionDomainMap:{}", logid,
                 tools::FormatMap(regions ? *regions : RegionDomainMap{}));
  if (!regions) {
    fetchDescinfoUni(ns, groups, ctx, c, app, *p);
    return;
  }
  tools::TaskGroup tasks;
  for (const auto& [region, endpoint] : *regions) {
    if (SkipRegion(ns, region, app)) {
      app.log().Info("fetchDescInfoWrapper skip logid:{}, region:{}", logid, region);
      continue;
    }
    DescQueryParam rp = *p;
    rp.domain = endpoint.empty() ? FillRegion(p->domain, region) : endpoint;
    rp.region = region;
    tasks.Spawn("desc-region", [&ns, &groups, &ctx, &c, &app, rp = std::move(rp)] {
      fetchDescinfoUni(ns, groups, ctx, c, app, rp);
    });
  }
  tasks.Wait();
}

Status fetchDescinfoUni(std::string_view ns, const RMGroupTable& groups,
                        metrics::MetricContext& ctx, sdk::Client& client, const AppContext& app,
                        const DescQueryParam& p) {
  const std::string logid = DescLogId(ctx, ns);
  switch (DescribeOf(ns).walk) {
    case nmsp::Walk::kPage:
      break;
    case nmsp::Walk::kToken:
      return fetchDescinfoUniModeToken(logid, ns, groups, ctx, client, app, p);
    case nmsp::Walk::kBuckets:
      return fetchDescinfoUniModeSDK(logid, ns, groups, ctx, client, app, p);
    case nmsp::Walk::kPhysicalConnection:
      return fetchDescinfoUniModeNamespacePhyconn(logid, ns, groups, ctx, client, app, p);
    case nmsp::Walk::kGnw:
      return fetchDescinfoUniModeNamespaceGnw(ns, groups, ctx, client, app, p);
    case nmsp::Walk::kIpv6Bandwidth:
      fetchDescinfoUniModeNamespaceIPv6Bandwidth(p, groups, ctx, client, app);
      return std::nullopt;
    case nmsp::Walk::kClickhouse:
      fetchDescinfoUniModeNamespaceClickhouse(p, groups, ctx, client, app);
      return std::nullopt;
    case nmsp::Walk::kLbq:
      fetchDescinfoUniModeNamespaceLbq(p, groups, ctx, client, app);
      return std::nullopt;
  }
  return fetchDescinfoUniModePage(logid, ns, groups, ctx, client, app, p);
}

Status fetchDescinfoUniModePage(const std::string& logid, std::string_view ns,
                                const RMGroupTable& groups, metrics::MetricContext& ctx,
                                sdk::Client& client, const AppContext& app,
                                const DescQueryParam& p) {
  const std::string body =
      fetchDescinfoByPageWrapper(logid, ns, "1", std::to_string(p.pagesize), client, p, app);
  if (body.empty()) {
    auto text = fmt::format("fetchDescinfoUniModePage content empty logid:{}, param:{}", logid,
                            FormatParam(p));
    app.log().Info("{}", text);
    return Error(std::move(text));
  }
  auto rec = descinfoItemFactory(ns);
  Status err = rec ? rec->Decode(body) : Status(Error(fmt::format("no answer record for {}", ns)));
  if (err) {
    app.log().Error("fetchDescinfoUniModePage decode fail logid:{}, param:{}, err:{}, resp:{}",
                    logid, FormatParam(p), err->text(), Head(body));
    return err;
  }
  app.log().Info("fetchDescinfoUniModePage done logid:{}, param:{}, requestId:{}, resplen:{}",
                 logid, FormatParam(p), rec->getRequestID(), rec->getTotalCount());
  writeDescInfoItem(ctx, client, p.region, ns, rec.get(), groups, app);

  const int64_t pages = PageModePageCount(rec->getTotalCount(), p.pagesize);
  if (pages > 0) {
    tools::TokenBucket bucket(kPageRate, *app.clock);
    tools::TaskGroup tasks;
    for (int64_t page = 2; page <= pages; ++page) {
      bucket.Take(std::stop_token{});
      tasks.Spawn("desc-page", [&logid, ns, page, &groups, &ctx, &client, &app, &p] {
        PageTask(logid, ns, page, groups, ctx, client, app, p);
      });
    }
    tasks.Wait();
  }
  return std::nullopt;
}

Status fetchDescinfoUniModeToken(const std::string& logid, std::string_view ns,
                                 const RMGroupTable& groups, metrics::MetricContext& ctx,
                                 sdk::Client& client, const AppContext& app,
                                 const DescQueryParam& p) {
  std::string token, previous;
  int64_t pages = 0;
  std::string requestId;
  int64_t total = 0;
  while (true) {
    const std::string body =
        fetchDescinfoByTokenWrapper(logid, ns, token, std::to_string(p.pagesize), client, p, app);
    auto rec = descinfoItemFactory(ns);
    Status err =
        rec ? rec->Decode(body) : Status(Error(fmt::format("no answer record for {}", ns)));
    if (err) {
      app.log().Error("fetchDescinfoUniModeToken decode fail logid:{}, param:{}, err:{} resp:{}",
                      logid, FormatParam(p), err->text(), Head(body));
      return err;
    }
    requestId = rec->getRequestID();
    total = rec->getTotalCount();
    app.log().Info("fetchDescinfoUniModeToken logid:{}, param:{}, requestId:{}, resplen:{}", logid,
                   FormatParam(p), requestId, total);
    previous = std::move(token);
    token = writeDescInfoItem(ctx, client, p.region, ns, rec.get(), groups, app);
    ++pages;
    if (!TokenModeGoesOn(*rec, token, previous, p.pagesize, pages)) break;
  }
  app.log().Info(
      "fetchDescinfoUniModeToken token empty stop logid:{}, param:{}, requestId:{}, "
      "resplen:{}, stop pageno:{}",
      logid, FormatParam(p), requestId, total, pages);
  return std::nullopt;
}

Status fetchDescinfoUniModeSDK(const std::string& logid, std::string_view ns, const RMGroupTable&,
                               metrics::MetricContext& ctx, sdk::Client& client,
                               const AppContext& app, const DescQueryParam& p) {
  if (DescribeOf(ns).walk == nmsp::Walk::kBuckets) {
    fetchDescinfoByTokenBvs(ctx, p.pagesize, app, client.GetTransport());
    app.log().Info("fetchDescinfoUniModeSDK done logid:{}", logid);
  } else {
    app.log().Error("fetchDescinfoUniModeSDK not support logid:{}", logid);
  }
  return std::nullopt;
}

std::string fetchDescinfoByPage(const std::string& logid, std::string_view ns,
                                const std::string& pageNumber, const std::string& pageSize,
                                sdk::Client& client, const DescQueryParam& p,
                                const AppContext& app) {
  const std::string rid =
      fmt::format("{}:{}:{}:{}:{}", logid, p.apiname, p.domain, p.region, pageNumber);
  const nmsp::Describe& d = DescribeOf(ns);
  auto req = NewDescRequest("POST", p.domain, p.apiver, p.apiname);
  req.Scheme = SchemeOf(d);
  if (!p.region.empty()) req.QueryParams["RegionId"] = p.region;
  if (!pageNumber.empty() && pageNumber != "0") req.QueryParams["PageNumber"] = pageNumber;
  if (!pageSize.empty() && pageSize != "0") req.QueryParams["PageSize"] = pageSize;
  const nmsp::PageForm& s = d.page;
  if (!s.method.empty()) req.Method = std::string(s.method);
  if (!s.path.empty()) {
    req.Headers["Content-Type"] = "application/json;charset=utf-8";
    req.PathPattern = std::string(s.path);
  }
  auto put = [&](std::string_view key, const std::string& v) {
    if (key.empty() || v.empty() || (v == "0" && !s.sendZero)) return;
    req.QueryParams[std::string(key)] = v;
  };
  put(s.pageKey, pageNumber);
  put(s.sizeKey, pageSize);
  for (const auto& q : s.fixed) req.QueryParams[std::string(q.key)] = std::string(q.value);
  SendOptions opt{"fetchDescinfoByPage", true, d.requestIdFromHeader};
  return SendDescRequest(rid, req, client, opt, app).body;
}

std::string fetchDescinfoByPageWrapper(const std::string& logid, std::string_view ns,
                                       const std::string& pageNumber, const std::string& pageSize,
                                       sdk::Client& client, const DescQueryParam& p,
                                       const AppContext& app) {
  return Retry3(
      [&] { return fetchDescinfoByPage(logid, ns, pageNumber, pageSize, client, p, app); }, app);
}

std::string fetchDescinfoByToken(const std::string& logid, std::string_view ns,
                                 const std::string& token, const std::string& pageSize,
                                 sdk::Client& client, const DescQueryParam& p,
                                 const AppContext& app) {
  const std::string rid =
      fmt::format("{}:{}:{}:{}:{}", logid, p.apiname, p.domain, p.region, token);
  const nmsp::Describe& d = DescribeOf(ns);
  auto req = NewDescRequest("POST", p.domain, p.apiver, p.apiname);
  req.Scheme = SchemeOf(d);
  req.QueryParams["MaxResults"] = pageSize;
  if (!token.empty()) req.QueryParams["NextToken"] = token;
  const nmsp::TokenForm& s = d.token;
  if (!s.method.empty()) req.Method = std::string(s.method);
  if (s.regionId && !p.region.empty()) req.QueryParams["RegionId"] = p.region;
  for (const auto& q : s.fixed) req.QueryParams[std::string(q.key)] = std::string(q.value);
  SendOptions opt{"fetchDescinfoByToken", false, false};
  return SendDescRequest(rid, req, client, opt, app).body;
}

std::string fetchDescinfoByTokenWrapper(const std::string& logid, std::string_view ns,
                                        const std::string& token, const std::string& pageSize,
                                        sdk::Client& client, const DescQueryParam& p,
                                        const AppContext& app) {
  return Retry3([&] { return fetchDescinfoByToken(logid, ns, token, pageSize, client, p, app); },
                app);
}

}  // namespace obv::descinfo
