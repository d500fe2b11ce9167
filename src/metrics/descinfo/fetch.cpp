/*
 * Walks the describe answers of a namespace and passes decoded pages to writeDescInfoItem.
 * FetchDescInfo settles which namespace is described and runs the refresh under the update
 * protocol; fetchDescInfoWrapper prepares client, resource groups and parameters, then starts a
 * task per region that is not skipped, or a single walk when there is no region map.
 * fetchDescinfoUni picks the form of the walk. Page walks read page 1 for the total and fetch the
 * rest in parallel, whereas token walks are sequential because each request needs the token of the
 * page before. Tasks share one DescWalk by reference, so they must be joined before it goes away.
 */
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
#include "utils/tools/paged_answer.h"
#include "utils/tools/retry.h"
#include "utils/tools/task_group.h"
#include "utils/tools/token_bucket.h"

namespace obv::descinfo {
namespace {

// A token walk whose total says nothing about the walk's length and whose tokens never repeat
// stops here at the latest.
constexpr int64_t kMaxTokenPages = 10000;

using nmsp::DescribeOf;

// The catalogue row chooses which rule applies and the deployment profile supplies the regions, so
// a namespace with kNone is walked in every region of its map.
bool SkipRegion(std::string_view ns, const std::string& region,
                const config::DeploymentProfile& profile) {
  switch (DescribeOf(ns).walkSkip) {
    case nmsp::WalkSkip::kNone:
      return false;
    case nmsp::WalkSkip::kVpcFamily:
      return InProfileList(profile, profile_key::kVpcFamilySkipRegions, region);
    case nmsp::WalkSkip::kShardq:
      return IsProfileValue(profile, profile_key::kShardqSkipRegion, region);
    case nmsp::WalkSkip::kRocketmq:
      return IsProfileValue(profile, profile_key::kRocketmqSkipRegion, region);
  }
  return false;
}

// Up to three calls of request, kRetryPause apart; the first non-empty body, else empty.
template <typename F>
std::string FirstBody(F&& request, const Runtime& rt) {
  const tools::RetryPolicy policy{.attempts = 3, .pause = kRetryPause, .pause_after_last = false};
  auto answer =
      tools::CallWithRetry(policy, *rt.clock, rt.stop, [&](int) -> tools::Attempt<std::string> {
        std::string body = request();
        // An empty body counts as a failed attempt and is retried. After the third one the caller
        // sees empty text and cannot tell a failed request from an empty answer.
        if (!body.empty()) return body;
        return std::unexpected(
            tools::AttemptFailure{Error("no answer"), tools::AfterFailure::kPause});
      });
  return answer.value_or(std::string());
}

// Decodes one page of page mode and hands it to the writer (the page tasks of pages 2 and up).
void PageTask(const DescWalk& w, const std::string& logid, std::string_view ns, int64_t page,
              const DescQueryParam& p) {
  const std::string body = fetchDescinfoByPageWrapper(w, logid, ns, std::to_string(page), p);
  // A page that could not be fetched is dropped alone; the other page tasks carry on.
  if (body.empty()) return;
  auto rec = descinfoItemFactory(ns);
  if (!rec) return;
  auto& log = w.rt().log();
  if (auto err = rec->Decode(body)) {
    log.Error(
        "fetchDescinfoUniModePage decode fail logid:{}, loop:{}, param:{}, err:{}, "
        "resp:{}",
        logid, page, FormatParam(p), err->text(), tools::Excerpt(body));
  }
  // In this and the other walk log lines, resplen is the answer's total count, not the size of the
  // body.
  log.Info(
      "fetchDescinfoUniModePage done logid:{}, loop:{}, param:{}, requestId:{}, "
      "resplen:{}",
      logid, page, FormatParam(p), rec->getRequestID(), rec->getTotalCount());
  // Reached after a decode error too, so the entries that were read from the page are still
  // written.
  writeDescInfoItem(w, p.region, ns, rec.get());
}

// The describe request of p with the namespace's scheme and method, and its log id
// "<logid>:<action>:<domain>:<region>:<cursor>". The form's fixed parameters are added by
// WithFixed, last.
std::pair<std::string, sdk::requests::CommonRequest> DescribeRequest(const std::string& logid,
                                                                     const nmsp::Describe& d,
                                                                     std::string_view method,
                                                                     const DescQueryParam& p,
                                                                     const std::string& cursor) {
  auto req = NewDescRequest(method.empty() ? "POST" : method, p.domain, p.apiver, p.apiname);
  req.Scheme = d.https ? "https" : "http";
  return {fmt::format("{}:{}:{}:{}:{}", logid, p.apiname, p.domain, p.region, cursor),
          std::move(req)};
}

void WithFixed(sdk::requests::CommonRequest& req, std::span<const nmsp::QueryParam> fixed) {
  // Assignment replaces a value already set under the same key, so fixed parameters win as long as
  // this runs after the others are in place.
  for (const auto& q : fixed) req.QueryParams[std::string(q.key)] = std::string(q.value);
}

}  // namespace

std::string DescLogId(const metrics::RefreshEnv& env, std::string_view ns) {
  return fmt::format("{}:{}", env.conf.credential.user_id, ns);
}

std::string FillRegion(std::string domain, const std::string& region) {
  static constexpr std::string_view kHole = "{regionid}";
  // The search resumes behind the inserted region, so a region text that itself held the
  // placeholder could not cause an endless loop. "x.{regionid}.y" with region "r1" becomes
  // "x.r1.y"; a domain without the placeholder is returned unchanged.
  for (size_t pos = domain.find(kHole); pos != std::string::npos;
       pos = domain.find(kHole, pos + region.size())) {
    domain.replace(pos, kHole.size(), region);
  }
  return domain;
}

int64_t PageModePageCount(int64_t total, int64_t pageSize) {
  // Zero means page 1 was enough: total 100 with page size 100 gives 0. The check also keeps a
  // zero page size out of the division below.
  if (pageSize <= 0 || pageSize >= total) return 0;
  // Rounds up and counts page 1 as well: total 250 with page size 100 gives 3, so the caller goes
  // on to fetch pages 2 and 3.
  return static_cast<int64_t>(
      std::ceil(static_cast<double>(total) / static_cast<double>(pageSize)));
}

bool TokenModeGoesOn(const IDescinfo& record, const std::string& token, int64_t pageSize,
                     int64_t pages) {
  if (token.empty()) return false;
  if (record.spec().total == TotalRule::CountAt) {
    // The total only counts this answer's entries: the token alone decides.
    return pages < kMaxTokenPages;
  }
  if (pageSize <= 0) return false;
  const int64_t total = record.getTotalCount();
  // Division rounded up: total 250 with page size 100 gives 3. As pages counts those already
  // written, a non-empty token after page 3 still allows a fourth request, and after page 4 the
  // walk stops. A total of 0 ends it after the first page.
  const int64_t limit = total / pageSize + (total % pageSize != 0 ? 1 : 0);
  return limit >= pages;
}

void FetchDescInfo(const metrics::RefreshEnv& env, const DescStores& stores,
                   const edgx::EdgxCarriers& carriers, const config::ObvProduct& product) {
  const Runtime& rt = env.rt;
  // Copied so that the namespace can be replaced by the one it is described as; the update key,
  // log ids and requests below then use the replacement.
  config::ObvProduct prod = product;
  if (const auto& as = DescribeOf(prod.namespace_).describedAs; !as.empty()) {
    prod.namespace_ = std::string(as);
  }
  if (!nmsp::FactsOf(prod.namespace_).Described()) {
    // Not described: only the start and done lines.
    rt.log().Info("FetchDescInfo start at:{}", tools::FormatLocalTime(rt.clock->Now()));
    tools::Defer done(tools::TimeConsumption("FetchDescInfo done time_usage", rt));
    return;
  }
  // Built after the replacement, so products described as the same namespace share one update key.
  const std::string key = env.keys.cacheDescInfoUpdateKey + ":" + prod.namespace_;
  cache::RunRefreshProtocol(env.updates, "FetchDescInfo", key, kDescInfoInterval, rt,
                            [&] { fetchDescInfoWrapper(env, stores, carriers, prod); });
}

void fetchDescInfoWrapper(const metrics::RefreshEnv& env, const DescStores& stores,
                          const edgx::EdgxCarriers& carriers, const config::ObvProduct& product) {
  const Runtime& rt = env.rt;
  const std::string& ns = product.namespace_;
  const std::string logid = DescLogId(env, ns);
  auto client = env.BuildClient();
  if (!client) {
    rt.log().Error("fetchDescInfoWrapper build client fail logid:{}, err:{}", logid,
                   tools::StringfyError(client.error()));
    return;
  }
  // The client is owned by this function and used by reference in the region tasks, so it has to
  // live until they are joined.
  sdk::Client& c = **client;
  const RMGroupTable groups = resourcemanagerinfo::fetchRMGroupInfoWrapper(c, rt);
  const DescWalk w{env, stores, carriers, c, groups};
  const auto p = descQueryParams(ns, c, env.profile);
  if (!p) return;
  const auto regions = getRegionDomainMap(c, ns, env.profile, rt);
  rt.log().Info("fetchDescInfoWrapper logid:{}, regionDomainMap:{}", logid,
                tools::FormatMap(regions ? *regions : RegionDomainMap{}));
  // No map means one walk with the parameters as they are. An empty map is different: the loop
  // below then starts no task at all.
  if (!regions) {
    fetchDescinfoUni(w, ns, *p);
    return;
  }
  tools::TaskGroup tasks;
  for (const auto& [region, endpoint] : *regions) {
    if (SkipRegion(ns, region, env.profile)) {
      rt.log().Info("fetchDescInfoWrapper skip logid:{}, region:{}", logid, region);
      continue;
    }
    // Each task owns its copy of the parameters. The shared original keeps its domain pattern,
    // which is filled in anew for every region that has no endpoint of its own.
    DescQueryParam rp = *p;
    rp.domain = endpoint.empty() ? FillRegion(p->domain, region) : endpoint;
    rp.region = region;
    tasks.Spawn("desc-region", [&w, &ns, rp = std::move(rp)] { fetchDescinfoUni(w, ns, rp); });
  }
  // The closures refer to w, and through it to locals of this function, so returning before the
  // tasks end would leave them with dangling references.
  tasks.Wait();
}

Status fetchDescinfoUni(const DescWalk& w, std::string_view ns, const DescQueryParam& p) {
  const std::string logid = DescLogId(w.env, ns);
  // Only kPage breaks out to the page walk at the end; the other listed forms return from their
  // case. The walks called without a return value report success here whatever happened inside
  // them.
  switch (DescribeOf(ns).walk) {
    case nmsp::Walk::kPage:
      break;
    case nmsp::Walk::kToken:
      return fetchDescinfoUniModeToken(w, logid, ns, p);
    case nmsp::Walk::kBuckets:
      return fetchDescinfoUniModeSDK(w, logid, ns, p);
    case nmsp::Walk::kPhysicalConnection:
      return fetchDescinfoUniModeNamespacePhyconn(w, logid, p);
    case nmsp::Walk::kGnw:
      return fetchDescinfoUniModeNamespaceGnw(w, p);
    case nmsp::Walk::kIpv6Bandwidth:
      fetchDescinfoUniModeNamespaceIPv6Bandwidth(w, p);
      return std::nullopt;
    case nmsp::Walk::kClickhouse:
      fetchDescinfoUniModeNamespaceClickhouse(w, p);
      return std::nullopt;
    case nmsp::Walk::kLbq:
      fetchDescinfoUniModeNamespaceLbq(w, p);
      return std::nullopt;
  }
  return fetchDescinfoUniModePage(w, logid, ns, p);
}

Status fetchDescinfoUniModePage(const DescWalk& w, const std::string& logid, std::string_view ns,
                                const DescQueryParam& p) {
  auto& log = w.rt().log();
  // Page 1 is fetched alone because its total decides how many further pages there are.
  const std::string body = fetchDescinfoByPageWrapper(w, logid, ns, "1", p);
  if (body.empty()) {
    auto text = fmt::format("fetchDescinfoUniModePage content empty logid:{}, param:{}", logid,
                            FormatParam(p));
    log.Info("{}", text);
    return Error(std::move(text));
  }
  Status err;
  auto rec = DecodeDescinfo(ns, body, err);
  // A decode error on the first page ends the walk before anything is written, since the total it
  // would supply cannot be relied on.
  if (err) {
    log.Error("fetchDescinfoUniModePage decode fail logid:{}, param:{}, err:{}, resp:{}", logid,
              FormatParam(p), err->text(), tools::Excerpt(body));
    return err;
  }
  log.Info("fetchDescinfoUniModePage done logid:{}, param:{}, requestId:{}, resplen:{}", logid,
           FormatParam(p), rec->getRequestID(), rec->getTotalCount());
  writeDescInfoItem(w, p.region, ns, rec.get());

  const int64_t pages = PageModePageCount(rec->getTotalCount(), p.pagesize);
  if (pages > 0) {
    // Spaces out the starts of the page tasks. The bucket belongs to this call, so regions walked
    // at the same time are each limited separately.
    tools::TokenBucket bucket(kPageRate, *w.rt().clock);
    tools::TaskGroup tasks;
    for (int64_t page = 2; page <= pages; ++page) {
      // A default-constructed stop token can never signal a stop, so this wait is not cut short
      // through it.
      bucket.Take(std::stop_token{});
      // The page number is captured by value because the loop changes it; logid and p are captured
      // by reference and stay valid until the Wait below.
      tasks.Spawn("desc-page", [&w, &logid, ns, page, &p] { PageTask(w, logid, ns, page, p); });
    }
    tasks.Wait();
  }
  // Page tasks return nothing, so a failure on page 2 or later shows up in the log but not in this
  // status.
  return std::nullopt;
}

Status fetchDescinfoUniModeToken(const DescWalk& w, const std::string& logid, std::string_view ns,
                                 const DescQueryParam& p) {
  auto& log = w.rt().log();
  std::string token;
  tools::SeenTokens tokens;
  int64_t pages = 0;
  std::string requestId;
  int64_t total = 0;
  while (true) {
    // The token changes only after a page has been written, so every retry asks for the same page.
    const std::string body = FirstBody(
        [&] {
          return fetchDescinfoByToken(logid, ns, token, std::to_string(p.pagesize), w.client, p,
                                      w.rt());
        },
        w.rt());
    Status err;
    auto rec = DecodeDescinfo(ns, body, err);
    // Also covers a namespace without a record, for which rec is null; it must stay ahead of the
    // first use of rec.
    if (err) {
      log.Error("fetchDescinfoUniModeToken decode fail logid:{}, param:{}, err:{} resp:{}", logid,
                FormatParam(p), err->text(), tools::Excerpt(body));
      return err;
    }
    // Copied out because rec ends with each round, while the closing log line needs the values of
    // the last page.
    requestId = rec->getRequestID();
    total = rec->getTotalCount();
    log.Info("fetchDescinfoUniModeToken logid:{}, param:{}, requestId:{}, resplen:{}", logid,
             FormatParam(p), requestId, total);
    // The next token is what the writer returns, so the page has to be written before the walk can
    // decide whether to go on.
    token = writeDescInfoItem(w, p.region, ns, rec.get());
    // Counted before the check, which expects the page just written to be included.
    ++pages;
    if (!TokenModeGoesOn(*rec, token, p.pagesize, pages)) break;
    if (tokens.Repeated(token)) {
      // A token handed out before would walk its pages again for ever; the pages written stay.
      log.Error("fetchDescinfoUniModeToken logid:{}, param:{}, page token repeated: {}", logid,
                FormatParam(p), token);
      return Error("fetchDescinfoUniModeToken page token repeated");
    }
  }
  // Reached when the page limits end the walk as well as when the token is empty.
  log.Info(
      "fetchDescinfoUniModeToken token empty stop logid:{}, param:{}, requestId:{}, "
      "resplen:{}, stop pageno:{}",
      logid, FormatParam(p), requestId, total, pages);
  return std::nullopt;
}

Status fetchDescinfoUniModeSDK(const DescWalk& w, const std::string& logid, std::string_view ns,
                               const DescQueryParam& p) {
  if (DescribeOf(ns).walk == nmsp::Walk::kBuckets) {
    // The bucket listing gets the client's transport and only the description store, so this call
    // has no access to the tag and resource-group stores.
    fetchDescinfoByTokenBvs(w.env, w.stores.descs, p.pagesize, w.client.GetTransport());
    w.rt().log().Info("fetchDescinfoUniModeSDK done logid:{}", logid);
  } else {
    w.rt().log().Error("fetchDescinfoUniModeSDK not support logid:{}", logid);
  }
  return std::nullopt;
}

std::string fetchDescinfoByPage(const std::string& logid, std::string_view ns,
                                const std::string& pageNumber, const std::string& pageSize,
                                sdk::Client& client, const DescQueryParam& p, const Runtime& rt) {
  const nmsp::Describe& d = DescribeOf(ns);
  const nmsp::PageForm& s = d.page;
  auto [rid, req] = DescribeRequest(logid, d, s.method, p, pageNumber);
  // Parameters go in by layers: the common names here, then the row's own page and size keys, then
  // its fixed values. A later layer replaces an earlier one under the same key, so the order
  // matters.
  if (!p.region.empty()) req.QueryParams["RegionId"] = p.region;
  if (!pageNumber.empty() && pageNumber != "0") req.QueryParams["PageNumber"] = pageNumber;
  if (!pageSize.empty() && pageSize != "0") req.QueryParams["PageSize"] = pageSize;
  if (!s.path.empty()) {
    req.Headers["Content-Type"] = "application/json;charset=utf-8";
    req.PathPattern = std::string(s.path);
  }
  auto& query = req.QueryParams;  // a lambda cannot capture a structured binding everywhere
  auto put = [&](std::string_view key, const std::string& v) {
    // A row without a key of its own adds nothing. The value "0" is dropped unless the row sets
    // sendZero, for example for an API that counts its pages from 0.
    if (key.empty() || v.empty() || (v == "0" && !s.sendZero)) return;
    query[std::string(key)] = v;
  };
  // The row's keys are added beside PageNumber and PageSize, not instead of them, unless the names
  // are the same.
  put(s.pageKey, pageNumber);
  put(s.sizeKey, pageSize);
  WithFixed(req, s.fixed);
  SendOptions opt{"fetchDescinfoByPage", true, d.requestIdFromHeader};
  return SendDescRequest(rid, req, client, opt, rt).body;
}

std::string fetchDescinfoByPageWrapper(const DescWalk& w, const std::string& logid,
                                       std::string_view ns, const std::string& pageNumber,
                                       const DescQueryParam& p) {
  return FirstBody(
      [&] {
        return fetchDescinfoByPage(logid, ns, pageNumber, std::to_string(p.pagesize), w.client, p,
                                   w.rt());
      },
      w.rt());
}

std::string fetchDescinfoByToken(const std::string& logid, std::string_view ns,
                                 const std::string& token, const std::string& pageSize,
                                 sdk::Client& client, const DescQueryParam& p, const Runtime& rt) {
  const nmsp::Describe& d = DescribeOf(ns);
  const nmsp::TokenForm& s = d.token;
  auto [rid, req] = DescribeRequest(logid, d, s.method, p, token);
  req.QueryParams["MaxResults"] = pageSize;
  // The first request of a walk has no token and leaves the parameter out altogether.
  if (!token.empty()) req.QueryParams["NextToken"] = token;
  // Sent only when the row asks for it; the page form above sends the region whenever there is
  // one.
  if (s.regionId && !p.region.empty()) req.QueryParams["RegionId"] = p.region;
  WithFixed(req, s.fixed);
  SendOptions opt{"fetchDescinfoByToken", false, false};
  return SendDescRequest(rid, req, client, opt, rt).body;
}

}  // namespace obv::descinfo
