#include "metrics/descinfo/interconnect.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "metrics/descinfo/fetch.h"
#include "metrics/descinfo/region_domain.h"
#include "metrics/descinfo/request.h"
#include "utils/namespace/catalogue.h"
#include "utils/tools/helpers.h"
#include "utils/tools/retry.h"
#include "utils/tools/task_group.h"

namespace obv::descinfo {
namespace {

const std::string& UserId(const metrics::MetricContext& ctx) {
  return ctx.ObvProdConf.credential.user_id;
}

// The row of a sub-namespace with its own endpoint resolved.
DescQueryParam OwnRow(std::string_view ns, sdk::Client& client, const AppContext& app) {
  auto p = descQueryParams(ns, client, app);
  return p ? *p : DescQueryParam{};
}

// Decodes a body into the namespace's record; the error text of an empty or broken answer.
std::unique_ptr<IDescinfo> DecodeInto(std::string_view ns, const std::string& body, Status& err) {
  auto rec = descinfoItemFactory(ns);
  err = rec ? rec->Decode(body) : Status(Error(fmt::format("no answer record for {}", ns)));
  return rec;
}

// One request of the enterprise-network walk with its three attempts and 400 ms pauses.
std::string GnwRequest3(const std::string& rid, sdk::requests::CommonRequest& req,
                        sdk::Client& client, std::string_view fn, const AppContext& app) {
  auto body = tools::CallWithRetry(
      {.attempts = 3, .pause = kGnwRetryPause}, *app.clock, app.stop,
      [&](int) -> tools::Attempt<std::string> {
        auto r = SendDescRequest(rid, req, client, SendOptions{fn, false, false}, app);
        if (r.outcome == SendOutcome::Ok) return std::move(r.body);
        // An answer that does not decode is not asked again.
        const bool undecodable = r.outcome == SendOutcome::Unmarshal;
        return std::unexpected(
            tools::AttemptFailure{Error("no answer"), undecodable ? tools::AfterFailure::kGiveUp
                                                                  : tools::AfterFailure::kPause});
      });
  return body.value_or(std::string());
}

// One page of the network list; its total, or the page's error.
Result<int64_t> GnwListPage(const std::string& logid, const std::string& page,
                            const RMGroupTable& groups, metrics::MetricContext& ctx,
                            sdk::Client& client, const AppContext& app, const DescQueryParam& p,
                            std::vector<std::string>& gnwIds) {
  const std::string body = fetchDescinfoByPageWrapper(logid, nmsp::kGnw, page,
                                                      std::to_string(p.pagesize), client, p, app);
  if (body.empty()) {
    auto text =
        fmt::format("fetchDescinfoGnwList empty content logid:{}, param:{}", logid, FormatParam(p));
    app.log().Info("{}", text);
    return Fail(std::move(text));
  }
  Status err;
  auto rec = DecodeInto(nmsp::kGnw, body, err);
  if (err) {
    app.log().Error("fetchDescinfoGnwList decode fail logid:{}, param:{}, err:{} resp:{}", logid,
                    FormatParam(p), err->text(), Head(body));
    return std::unexpected(*err);
  }
  app.log().Info("fetchDescinfoGnwList done logid:{}, param:{}, requestId:{}, resplen:{}", logid,
                 FormatParam(p), rec->getRequestID(), rec->getTotalCount());
  writeDescInfoItem(ctx, client, p.region, nmsp::kGnw, rec.get(), groups, app);
  for (const auto& e : rec->entries()) gnwIds.push_back(e.id);
  return rec->getTotalCount();
}

// One page of a network's transit routers; its total, or the page's error.
Result<int64_t> GnwTrPage(const std::string& logid, const std::string& page,
                          const std::string& gnwId, const RMGroupTable& groups,
                          metrics::MetricContext& ctx, sdk::Client& client, const AppContext& app,
                          const DescQueryParam& p, TrRegionMap& trRegions) {
  const std::string body = fetchDescinfoGnwTrByPage(p, page, gnwId, ctx, client, app);
  if (body.empty()) {
    auto text =
        fmt::format("fetchDescinfoGnwTr empty content logid:{}, param:{}", logid, FormatParam(p));
    app.log().Info("{}", text);
    return Fail(std::move(text));
  }
  Status err;
  auto rec = DecodeInto(nmsp::kGnwTransitRouter, body, err);
  if (err) {
    app.log().Error("fetchDescinfoGnwTr decode fail logid:{}, param:{}, err:{}, resp:{}", logid,
                    FormatParam(p), err->text(), Head(body));
    return std::unexpected(*err);
  }
  app.log().Info("fetchDescinfoGnwTr done logid:{}, param:{}, requestId:{}, resplen:{}", logid,
                 FormatParam(p), rec->getRequestID(), rec->getTotalCount());
  writeDescInfoItem(ctx, client, p.region, nmsp::kGnwTransitRouter, rec.get(), groups, app);
  for (const auto& e : rec->entries()) {
    if (e.id.empty() || e.region.empty()) continue;
    auto& regions = trRegions[gnwId];
    if (std::find(regions.begin(), regions.end(), e.region) == regions.end()) {
      regions.push_back(e.region);
    }
  }
  return rec->getTotalCount();
}

}  // namespace

DescQueryParam SubParam(std::string_view subNs, const DescQueryParam& caller) {
  DescQueryParam out;
  if (const nmsp::Namespace* row = nmsp::FindNamespace(subNs); row && row->Described()) {
    const nmsp::ApiCall& call = row->describe->call;
    out.pagesize = call.pageSize;
    out.apiver = std::string(call.apiVersion);
    out.apiname = std::string(call.apiName);
  }
  out.domain = caller.domain;
  out.region = caller.region;
  return out;
}

Status fetchDescinfoUniModeNamespacePhyconn(const std::string& logid, std::string_view,
                                            const RMGroupTable& groups, metrics::MetricContext& ctx,
                                            sdk::Client& client, const AppContext& app,
                                            const DescQueryParam& p) {
  const Status e1 = fetchDescinfoUniModePage(logid, nmsp::kPhysicalConnection, groups, ctx, client,
                                             app, SubParam(nmsp::kPhysicalConnection, p));
  if (e1) {
    app.log().Error(
        "fetchDescinfoUniModeNamespacePhyconn query physical conn fail logid:{}, err:{}", logid,
        e1->text());
  }
  const Status e2 = fetchDescinfoUniModePage(logid, nmsp::kBorderRouter, groups, ctx, client, app,
                                             SubParam(nmsp::kBorderRouter, p));
  if (e2) {
    app.log().Error("fetchDescinfoUniModeNamespacePhyconn query virtual rout fail logid:{}, err:{}",
                    logid, e2->text());
  }
  if (!e1 && !e2) return std::nullopt;
  std::string text = e1 ? e1->text() : std::string();
  if (e2) text += ";" + e2->text();
  return Error(std::move(text));
}

void fetchDescinfoUniModeNamespaceIPv6Bandwidth(const DescQueryParam& p, const RMGroupTable& groups,
                                                metrics::MetricContext& ctx, sdk::Client& client,
                                                const AppContext& app) {
  // Gateways first: the address writer names each address's gateway from them.
  for (std::string_view sub : {nmsp::kIpv6Gateway, nmsp::kIpv6Address}) {
    fetchDescinfoUni(sub, groups, ctx, client, app, SubParam(sub, p));
  }
}

void fetchDescinfoUniModeNamespaceClickhouse(const DescQueryParam& p, const RMGroupTable& groups,
                                             metrics::MetricContext& ctx, sdk::Client& client,
                                             const AppContext& app) {
  for (std::string_view sub : {nmsp::kClickhouseCommunity, nmsp::kClickhouseEnterprise}) {
    fetchDescinfoUni(sub, groups, ctx, client, app, SubParam(sub, p));
  }
}

void fetchDescinfoUniModeNamespaceLbq(const DescQueryParam& p, const RMGroupTable& groups,
                                      metrics::MetricContext& ctx, sdk::Client& client,
                                      const AppContext& app) {
  const std::string logid = fmt::format("uid:{}:uploadUid:{}:ns:lbq", UserId(ctx), UserId(ctx));
  if (auto err = fetchDescinfoUni(nmsp::kLbqInstance, groups, ctx, client, app,
                                  SubParam(nmsp::kLbqInstance, p))) {
    app.log().Error(
        "fetchDescinfoUniModeNamespaceLbq fetch instance descinfo fail, logid:{}, "
        "error:{}",
        logid, err->text());
  }
  if (auto err = fetchDescinfoUni(nmsp::kLbqListener, groups, ctx, client, app,
                                  SubParam(nmsp::kLbqListener, p))) {
    app.log().Error(
        "fetchDescinfoUniModeNamespaceLbq fetch listener descinfo fail, logid:{}, "
        "error:{}",
        logid, err->text());
  }
}

Status fetchDescinfoGnwList(const RMGroupTable& groups, metrics::MetricContext& ctx,
                            sdk::Client& client, const AppContext& app, const DescQueryParam& p,
                            std::vector<std::string>& gnwIds) {
  const std::string logid = DescLogId(ctx, nmsp::kGnw);
  auto first = GnwListPage(logid, "1", groups, ctx, client, app, p, gnwIds);
  if (!first) {
    app.log().Error(
        "fetchDescinfoGnwList request gnwlist fail pageno:1, logid:{}, param:{}, "
        "err:{}",
        logid, FormatParam(p), first.error().text());
    return first.error();
  }
  const int64_t pages = PageModePageCount(*first, p.pagesize);
  if (pages < 1) {
    app.log().Info("fetchDescinfoGnwList no more data logid:{}, param:{}", logid, FormatParam(p));
    return std::nullopt;
  }
  for (int64_t page = 2; page <= pages; ++page) {
    auto r = GnwListPage(logid, std::to_string(page), groups, ctx, client, app, p, gnwIds);
    if (!r) {
      app.log().Error(
          "fetchDescinfoGnwList request gnwlist fail pageno:{}, logid:{}, param:{}, "
          "err:{}",
          page, logid, FormatParam(p), r.error().text());
    }
  }
  return std::nullopt;
}

std::string fetchDescinfoGnwTrByPage(const DescQueryParam& p, const std::string& pageNumber,
                                     const std::string& gnwId, metrics::MetricContext& ctx,
                                     sdk::Client& client, const AppContext& app) {
  const std::string rid =
      fmt::format("{}:{}:{}:{}:{}", UserId(ctx), p.apiname, p.domain, p.region, pageNumber);
  auto req = NewDescRequest("POST", p.domain, p.apiver, p.apiname);
  req.QueryParams["RegionId"] = "";
  req.QueryParams["PageNumber"] = pageNumber;
  req.QueryParams["PageSize"] = std::to_string(p.pagesize);
  req.QueryParams["GnwId"] = gnwId;
  return GnwRequest3(rid, req, client, "fetchDescinfoGnwTrByPage", app);
}

void fetchDescinfoGnwTr(const RMGroupTable& groups, metrics::MetricContext& ctx,
                        sdk::Client& client, const AppContext& app, const DescQueryParam& p,
                        const std::vector<std::string>& gnwIds, TrRegionMap& trRegions) {
  const std::string logid = DescLogId(ctx, nmsp::kGnwTransitRouter);
  for (const auto& id : gnwIds) {
    auto first = GnwTrPage(logid, "1", id, groups, ctx, client, app, p, trRegions);
    if (!first) {
      app.log().Error(
          "fetchDescinfoGnwTr request fail logid:{}, gnwid:{}, pageno:1, param:{}, "
          "err:{}",
          logid, id, FormatParam(p), first.error().text());
      continue;
    }
    const int64_t pages = PageModePageCount(*first, p.pagesize);
    if (pages < 1) {
      app.log().Info("fetchDescinfoGnwTr no more data logid:{}, gnwid:{}, param:{}", logid, id,
                     FormatParam(p));
      continue;
    }
    for (int64_t page = 2; page <= pages; ++page) {
      auto r = GnwTrPage(logid, std::to_string(page), id, groups, ctx, client, app, p, trRegions);
      if (!r) {
        app.log().Error(
            "fetchDescinfoGnwTr request fail logid:{}, gnwid:{}, pageno:{}, param:{}, "
            "err:{}",
            logid, id, page, FormatParam(p), r.error().text());
      }
    }
  }
}

std::string fetchDescinfoGnwAttachByToken(const std::string& logid, const std::string& gnwId,
                                          const std::string& region, const std::string& token,
                                          metrics::MetricContext&, const DescQueryParam& p,
                                          sdk::Client& client, const AppContext& app) {
  auto req = NewDescRequest("POST", p.domain, p.apiver, p.apiname);
  req.QueryParams["RegionId"] = region;
  req.QueryParams["GnwId"] = gnwId;
  req.QueryParams["MaxResults"] = std::to_string(p.pagesize);
  if (!token.empty()) req.QueryParams["NextToken"] = token;
  return GnwRequest3(logid, req, client, "fetchDescinfoGnwAttachByToken", app);
}

void fetchDescinfoGnwAttach(std::string_view kindNs, const RMGroupTable& groups,
                            metrics::MetricContext& ctx, sdk::Client& client, const AppContext& app,
                            const DescQueryParam& p, const TrRegionMap& trRegions) {
  int64_t requests = 0;
  for (const auto& [gnwId, regions] : trRegions) {
    for (const auto& region : regions) {
      const std::string logid =
          fmt::format("{}:{}:{}:{}:{}:{}", UserId(ctx), kindNs, p.apiname, p.domain, region, gnwId);
      std::string token;
      while (true) {
        const std::string body =
            fetchDescinfoGnwAttachByToken(logid, gnwId, region, token, ctx, p, client, app);
        if (++requests % 3 == 0) tools::ContextWrappedSleep(kAttachPause, app);
        Status err;
        std::unique_ptr<IDescinfo> rec;
        if (body.empty()) {
          err = Error(fmt::format("fetchDescinfoGnwAttach empty content logid:{}, param:{}", logid,
                                  FormatParam(p)));
          app.log().Info("{}", err->text());
        } else {
          rec = DecodeInto(kindNs, body, err);
          if (err) {
            app.log().Error("fetchDescinfoGnwAttach decode fail logid:{}, param:{}, err:{} resp:{}",
                            logid, FormatParam(p), err->text(), Head(body));
          }
        }
        if (err) {
          app.log().Error("fetchDescinfoGnwTrAttach request fail logid:{}, param:{}, err:{}", logid,
                          FormatParam(p), err->text());
          break;
        }
        app.log().Info("fetchDescinfoGnwAttach done logid:{}, param:{}, requestId:{}, resplen:{}",
                       logid, FormatParam(p), rec->getRequestID(), rec->getTotalCount());
        writeDescInfoItem(ctx, client, region, kindNs, rec.get(), groups, app);
        const std::string previous = std::exchange(token, rec->nextToken());
        if (token.empty()) {
          app.log().Info("fetchDescinfoGnwTrAttach no more data logid:{}, param:{}", logid,
                         FormatParam(p));
          break;
        }
        if (token == previous) {
          // The same token again would ask for the same page forever.
          app.log().Error("fetchDescinfoGnwTrAttach repeated token logid:{}, param:{}, token:{}",
                          logid, FormatParam(p), token);
          break;
        }
      }
    }
  }
}

Status fetchDescinfoUniModeNamespaceGnw(std::string_view ns, const RMGroupTable& groups,
                                        metrics::MetricContext& ctx, sdk::Client& client,
                                        const AppContext& app, const DescQueryParam& p) {
  std::vector<std::string> gnwIds;
  if (auto err = fetchDescinfoGnwList(groups, ctx, client, app, p, gnwIds)) {
    app.log().Error("fetchDescinfoUniModeNamespaceGnw err:{}", err->text());
    return err;
  }
  app.log().Info("fetchDescinfoUniModeNamespaceGnw gnwidlist:{}", gnwIds.size());

  const DescQueryParam tr = OwnRow(nmsp::kGnwTransitRouter, client, app);
  app.log().Info("fetchDescinfoUniModeNamespaceGnw query tr by param:{}", FormatParam(tr));
  TrRegionMap trRegions;
  fetchDescinfoGnwTr(groups, ctx, client, app, tr, gnwIds, trRegions);

  app.log().Info("fetchDescinfoUniModeNamespaceGnw query tr attach by param:{}",
                 FormatParam(DescQueryParam{}));
  {
    tools::TaskGroup kinds;
    for (std::string_view kind : {nmsp::kGnwVpcAttach, nmsp::kGnwVgwAttach, nmsp::kGnwPeerAttach}) {
      kinds.Spawn("desc-attach", [kind, &groups, &ctx, &client, &app, &trRegions] {
        fetchDescinfoGnwAttach(kind, groups, ctx, client, app, OwnRow(kind, client, app),
                               trRegions);
      });
    }
  }

  if (auto vpcRegions = getRegionDomainMap(client, nmsp::kPhysicalConnection, app)) {
    const DescQueryParam vgw = OwnRow(nmsp::kBorderRouter, client, app);
    tools::TaskGroup routers;
    for (const auto& [region, endpoint] : *vpcRegions) {
      if (InProfileList(app, profile_key::kVpcFamilySkipRegions, region)) continue;
      DescQueryParam rp = vgw;
      rp.domain = endpoint.empty() ? FillRegion(vgw.domain, region) : endpoint;
      rp.region = region;
      routers.Spawn("desc-vgw", [&groups, &ctx, &client, &app, rp = std::move(rp)] {
        const std::string logid = fmt::format("{}:{}:{}", UserId(ctx), rp.apiname, rp.domain);
        if (auto err = fetchDescinfoUniModePage(logid, nmsp::kBorderRouter, groups, ctx, client,
                                                app, rp)) {
          app.log().Error("fetchDescinfoUniModeNamespaceGnw query vgw fail logid:{}, err:{}", logid,
                          err->text());
        }
      });
    }
  }
  (void)ns;
  app.log().Info(
      "fetchDescinfoUniModeNamespaceGnw query tr and attach done gnwidlist:{}, "
      "gnwtrcount:{}",
      gnwIds.size(), trRegions.size());
  return std::nullopt;
}

}  // namespace obv::descinfo
