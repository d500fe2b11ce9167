/*
 * Describes the namespaces that take more than one list call: each step walks its pages, has the
 * decoded items written to the stores and, where needed, collects the keys of the next step. The
 * longest path is the enterprise-network one: the ids of the network list drive the transit-router
 * list, whose network and region pairs drive three attachment walks running side by side, followed
 * by the border routers of each region. The order matters because each list is the input of the
 * next. Once the first network page has succeeded, a failure no longer stops the rest of that
 * walk.
 */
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
#include "utils/tools/paged_answer.h"
#include "utils/tools/retry.h"
#include "utils/tools/task_group.h"

namespace obv::descinfo {
namespace {

// The row of a sub-namespace with its own endpoint resolved.
DescQueryParam OwnRow(const DescWalk& w, std::string_view ns) {
  // A namespace without a describe call gives default parameters, page size 0 and no host, instead
  // of an error.
  auto p = descQueryParams(ns, w.client, w.env.profile);
  return p ? *p : DescQueryParam{};
}

// How a step names its lines and where its items go.
struct ListStep {
  std::string_view fn;       // the step's name, first in every line
  std::string_view ns;       // the namespace of its answers
  std::string_view respSep;  // what stands before "resp:" in the decode line
};

// One page of a list step: the body decoded and its items written under region. The record,
// else the failure: "<fn> empty content" (its text is the error) or "<fn> decode fail".
Result<std::unique_ptr<IDescinfo>> WriteListPage(const DescWalk& w, const ListStep& step,
                                                 const std::string& logid, const std::string& body,
                                                 const DescQueryParam& p,
                                                 const std::string& region) {
  // Every failure leaves before the write, so a page is either decoded and handed to the writer or
  // contributes nothing. Callers get the record back because they still need its total, its
  // entries or its next token.
  auto& log = w.rt().log();
  if (body.empty()) {
    // The same text serves as log line and as error, so it is built once and then moved into the
    // failure.
    auto text = fmt::format("{} empty content logid:{}, param:{}", step.fn, logid, FormatParam(p));
    log.Info("{}", text);
    return Fail(std::move(text));
  }
  Status err;
  auto rec = DecodeDescinfo(step.ns, body, err);
  if (err) {
    log.Error("{} decode fail logid:{}, param:{}, err:{}{}resp:{}", step.fn, logid, FormatParam(p),
              err->text(), step.respSep, tools::Excerpt(body));
    return std::unexpected(*err);
  }
  log.Info("{} done logid:{}, param:{}, requestId:{}, resplen:{}", step.fn, logid, FormatParam(p),
           rec->getRequestID(), rec->getTotalCount());
  // The writer is given a plain pointer; ownership stays with rec, which the caller receives
  // afterwards.
  writeDescInfoItem(w, region, step.ns, rec.get());
  return rec;
}

constexpr ListStep kGnwListStep{"fetchDescinfoGnwList", nmsp::kGnw, " "};
constexpr ListStep kGnwTrStep{"fetchDescinfoGnwTr", nmsp::kGnwTransitRouter, ", "};

// One request of the enterprise-network walk with its three attempts and 400 ms pauses.
std::string GnwRequest3(const std::string& rid, sdk::requests::CommonRequest& req,
                        sdk::Client& client, std::string_view fn, const Runtime& rt) {
  // Failures of every sort end as an empty body, which WriteListPage turns into the "empty
  // content" error. Callers therefore need no second error path for the request itself.
  auto body = tools::CallWithRetry(
      {.attempts = 3, .pause = kGnwRetryPause}, *rt.clock, rt.stop,
      [&](int) -> tools::Attempt<std::string> {
        auto r = SendDescRequest(rid, req, client, SendOptions{fn, false, false}, rt);
        // An Ok answer ends the attempts even if its body is empty; only the other outcomes count
        // as failures here.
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
Result<int64_t> GnwListPage(const DescWalk& w, const std::string& logid, const std::string& page,
                            const DescQueryParam& p, std::vector<std::string>& gnwIds) {
  const std::string body = fetchDescinfoByPageWrapper(w, logid, nmsp::kGnw, page, p);
  auto rec = WriteListPage(w, kGnwListStep, logid, body, p, p.region);
  if (!rec) return std::unexpected(std::move(rec.error()));
  // The ids come from the record after its items were written, and they add to what earlier pages
  // left in gnwIds.
  for (const auto& e : (*rec)->entries()) gnwIds.push_back(e.id);
  return (*rec)->getTotalCount();
}

// One page of a network's transit routers; its total, or the page's error.
Result<int64_t> GnwTrPage(const DescWalk& w, const std::string& logid, const std::string& page,
                          const std::string& gnwId, const DescQueryParam& p,
                          TrRegionMap& trRegions) {
  const std::string body = fetchDescinfoGnwTrByPage(w, p, page, gnwId);
  auto rec = WriteListPage(w, kGnwTrStep, logid, body, p, p.region);
  if (!rec) return std::unexpected(std::move(rec.error()));
  for (const auto& e : (*rec)->entries()) {
    // An entry without id or region gives no pair to ask attachments for. The check stands before
    // the map access, since trRegions[gnwId] creates the network's entry; so a network in the map
    // has at least one region.
    if (e.id.empty() || e.region.empty()) continue;
    auto& regions = trRegions[gnwId];
    // Two routers of one network in the same region must give one pair, or the attachment walk
    // would fetch that pair twice. Routers in r1, r2 and r1 leave the list r1, r2.
    if (std::find(regions.begin(), regions.end(), e.region) == regions.end()) {
      regions.push_back(e.region);
    }
  }
  return (*rec)->getTotalCount();
}

}  // namespace

// A sub-namespace that is not described keeps page size 0 and an empty version and action, but
// still gets the caller's endpoint and region. With page size 0 PageModePageCount gives 0, so no
// page after the first would be asked for.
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

// Both lists are always tried: a failure of the physical connections does not keep the border
// routers from being fetched. The result is an error if either failed.
Status fetchDescinfoUniModeNamespacePhyconn(const DescWalk& w, const std::string& logid,
                                            const DescQueryParam& p) {
  auto& log = w.rt().log();
  const Status e1 = fetchDescinfoUniModePage(w, logid, nmsp::kPhysicalConnection,
                                             SubParam(nmsp::kPhysicalConnection, p));
  if (e1) {
    log.Error("fetchDescinfoUniModeNamespacePhyconn query physical conn fail logid:{}, err:{}",
              logid, e1->text());
  }
  const Status e2 =
      fetchDescinfoUniModePage(w, logid, nmsp::kBorderRouter, SubParam(nmsp::kBorderRouter, p));
  if (e2) {
    log.Error("fetchDescinfoUniModeNamespacePhyconn query virtual rout fail logid:{}, err:{}",
              logid, e2->text());
  }
  if (!e1 && !e2) return std::nullopt;
  // The border-router text is preceded by a semicolon even when it stands alone: errors a and b
  // give "a;b", and b alone gives ";b".
  std::string text = e1 ? e1->text() : std::string();
  if (e2) text += ";" + e2->text();
  return Error(std::move(text));
}

void fetchDescinfoUniModeNamespaceIPv6Bandwidth(const DescWalk& w, const DescQueryParam& p) {
  // Gateways first: the address writer names each address's gateway from them.
  for (std::string_view sub : {nmsp::kIpv6Gateway, nmsp::kIpv6Address}) {
    // The status is not looked at, so the address step runs even when the gateway step failed.
    fetchDescinfoUni(w, sub, SubParam(sub, p));
  }
}

void fetchDescinfoUniModeNamespaceClickhouse(const DescWalk& w, const DescQueryParam& p) {
  // The two editions are fetched one after the other, and the outcome of the first does not decide
  // whether the second runs.
  for (std::string_view sub : {nmsp::kClickhouseCommunity, nmsp::kClickhouseEnterprise}) {
    fetchDescinfoUni(w, sub, SubParam(sub, p));
  }
}

void fetchDescinfoUniModeNamespaceLbq(const DescWalk& w, const DescQueryParam& p) {
  // This id only labels the two error lines below; fetchDescinfoUni is not given it.
  const std::string logid = fmt::format("uid:{}:uploadUid:{}:ns:lbq", w.userId(), w.userId());
  if (auto err = fetchDescinfoUni(w, nmsp::kLbqInstance, SubParam(nmsp::kLbqInstance, p))) {
    w.rt().log().Error(
        "fetchDescinfoUniModeNamespaceLbq fetch instance descinfo fail, logid:{}, "
        "error:{}",
        logid, err->text());
  }
  // Runs whether or not the instances could be fetched; errors of both steps end in the log, as
  // the function returns nothing.
  if (auto err = fetchDescinfoUni(w, nmsp::kLbqListener, SubParam(nmsp::kLbqListener, p))) {
    w.rt().log().Error(
        "fetchDescinfoUniModeNamespaceLbq fetch listener descinfo fail, logid:{}, "
        "error:{}",
        logid, err->text());
  }
}

Status fetchDescinfoGnwList(const DescWalk& w, const DescQueryParam& p,
                            std::vector<std::string>& gnwIds) {
  auto& log = w.rt().log();
  const std::string logid = DescLogId(w.env, nmsp::kGnw);
  // The first page is fetched apart because its total decides how many pages follow. Without it
  // there is neither a page count nor an id to go on with, so its error is the only one returned.
  auto first = GnwListPage(w, logid, "1", p, gnwIds);
  if (!first) {
    log.Error(
        "fetchDescinfoGnwList request gnwlist fail pageno:1, logid:{}, param:{}, "
        "err:{}",
        logid, FormatParam(p), first.error().text());
    return first.error();
  }
  // With a total of 120 and 50 a page this gives 3, and the loop asks for pages 2 and 3. A total
  // of 50 gives 0, because the first page already held everything.
  const int64_t pages = PageModePageCount(*first, p.pagesize);
  if (pages < 1) {
    log.Info("fetchDescinfoGnwList no more data logid:{}, param:{}", logid, FormatParam(p));
    return std::nullopt;
  }
  for (int64_t page = 2; page <= pages; ++page) {
    auto r = GnwListPage(w, logid, std::to_string(page), p, gnwIds);
    // A later page that fails is logged and passed over. gnwIds then lacks that page's networks,
    // and the steps after this one do not visit them.
    if (!r) {
      log.Error(
          "fetchDescinfoGnwList request gnwlist fail pageno:{}, logid:{}, param:{}, "
          "err:{}",
          page, logid, FormatParam(p), r.error().text());
    }
  }
  return std::nullopt;
}

std::string fetchDescinfoGnwTrByPage(const DescWalk& w, const DescQueryParam& p,
                                     const std::string& pageNumber, const std::string& gnwId) {
  const std::string rid =
      fmt::format("{}:{}:{}:{}:{}", w.userId(), p.apiname, p.domain, p.region, pageNumber);
  auto req = NewDescRequest("POST", p.domain, p.apiver, p.apiname);
  req.QueryParams["RegionId"] = "";
  req.QueryParams["PageNumber"] = pageNumber;
  req.QueryParams["PageSize"] = std::to_string(p.pagesize);
  req.QueryParams["GnwId"] = gnwId;
  // Goes through GnwRequest3 rather than fetchDescinfoByPageWrapper because the request carries
  // the network id as an extra parameter.
  return GnwRequest3(rid, req, w.client, "fetchDescinfoGnwTrByPage", w.rt());
}

void fetchDescinfoGnwTr(const DescWalk& w, const DescQueryParam& p,
                        const std::vector<std::string>& gnwIds, TrRegionMap& trRegions) {
  auto& log = w.rt().log();
  const std::string logid = DescLogId(w.env, nmsp::kGnwTransitRouter);
  // Each network has its own total and its own pages. A first page that fails drops only that
  // network, and a later one only its page.
  for (const auto& id : gnwIds) {
    auto first = GnwTrPage(w, logid, "1", id, p, trRegions);
    if (!first) {
      log.Error(
          "fetchDescinfoGnwTr request fail logid:{}, gnwid:{}, pageno:1, param:{}, "
          "err:{}",
          logid, id, FormatParam(p), first.error().text());
      continue;
    }
    const int64_t pages = PageModePageCount(*first, p.pagesize);
    if (pages < 1) {
      log.Info("fetchDescinfoGnwTr no more data logid:{}, gnwid:{}, param:{}", logid, id,
               FormatParam(p));
      continue;
    }
    for (int64_t page = 2; page <= pages; ++page) {
      auto r = GnwTrPage(w, logid, std::to_string(page), id, p, trRegions);
      if (!r) {
        log.Error(
            "fetchDescinfoGnwTr request fail logid:{}, gnwid:{}, pageno:{}, param:{}, "
            "err:{}",
            logid, id, page, FormatParam(p), r.error().text());
      }
    }
  }
}

std::string fetchDescinfoGnwAttachByToken(const std::string& logid, const std::string& gnwId,
                                          const std::string& region, const std::string& token,
                                          const DescQueryParam& p, sdk::Client& client,
                                          const Runtime& rt) {
  auto req = NewDescRequest("POST", p.domain, p.apiver, p.apiname);
  req.QueryParams["RegionId"] = region;
  req.QueryParams["GnwId"] = gnwId;
  req.QueryParams["MaxResults"] = std::to_string(p.pagesize);
  // The first request of a walk has no token yet, so the parameter is left out instead of being
  // sent empty.
  if (!token.empty()) req.QueryParams["NextToken"] = token;
  return GnwRequest3(logid, req, client, "fetchDescinfoGnwAttachByToken", rt);
}

void fetchDescinfoGnwAttach(const DescWalk& w, std::string_view kindNs, const DescQueryParam& p,
                            const TrRegionMap& trRegions) {
  auto& log = w.rt().log();
  const ListStep step{"fetchDescinfoGnwAttach", kindNs, " "};
  // Counts over all networks and regions of this kind and is not reset between pairs. If the first
  // pair takes two requests, the pause comes after the first request of the second pair.
  int64_t requests = 0;
  for (const auto& [gnwId, regions] : trRegions) {
    for (const auto& region : regions) {
      const std::string logid =
          fmt::format("{}:{}:{}:{}:{}:{}", w.userId(), kindNs, p.apiname, p.domain, region, gnwId);
      std::string token;
      // Tokens are remembered per pair, so a token seen in one region does not end the walk of
      // another.
      tools::SeenTokens tokens;
      while (true) {
        const std::string body =
            fetchDescinfoGnwAttachByToken(logid, gnwId, region, token, p, w.client, w.rt());
        // Placed before the result is checked, so failed requests count towards the pause as well.
        // The attempts inside GnwRequest3 count as one request.
        if (++requests % 3 == 0) tools::ContextWrappedSleep(kAttachPause, w.rt());
        // The items are written under the region of the pair, not p.region, which the row's
        // parameters leave empty.
        auto rec = WriteListPage(w, step, logid, body, p, region);
        // Without a record there is no next token, so this pair ends here; its earlier pages stay
        // written and the next pair starts afresh.
        if (!rec) {
          log.Error("fetchDescinfoGnwTrAttach request fail logid:{}, param:{}, err:{}", logid,
                    FormatParam(p), rec.error().text());
          break;
        }
        token = (*rec)->nextToken();
        if (token.empty()) {
          log.Info("fetchDescinfoGnwTrAttach no more data logid:{}, param:{}", logid,
                   FormatParam(p));
          break;
        }
        if (tokens.Repeated(token)) {
          // A token handed out before would ask for its pages for ever; the pages written stay.
          log.Error("fetchDescinfoGnwTrAttach repeated token logid:{}, param:{}, token:{}", logid,
                    FormatParam(p), token);
          break;
        }
      }
    }
  }
}

Status fetchDescinfoUniModeNamespaceGnw(const DescWalk& w, const DescQueryParam& p) {
  auto& log = w.rt().log();
  std::vector<std::string> gnwIds;
  if (auto err = fetchDescinfoGnwList(w, p, gnwIds)) {
    log.Error("fetchDescinfoUniModeNamespaceGnw err:{}", err->text());
    return err;
  }
  log.Info("fetchDescinfoUniModeNamespaceGnw gnwidlist:{}", gnwIds.size());

  // Transit routers use the endpoint of their own row, not the one in p, which is why OwnRow is
  // taken here and not SubParam.
  const DescQueryParam tr = OwnRow(w, nmsp::kGnwTransitRouter);
  log.Info("fetchDescinfoUniModeNamespaceGnw query tr by param:{}", FormatParam(tr));
  TrRegionMap trRegions;
  fetchDescinfoGnwTr(w, tr, gnwIds, trRegions);

  log.Info("fetchDescinfoUniModeNamespaceGnw query tr attach by param:{}",
           FormatParam(DescQueryParam{}));
  {
    // The block makes the group wait for its three tasks before the border routers start. The
    // tasks hold trRegions by reference and only read it, so it must be complete before the first
    // Spawn and unchanged until the block ends.
    tools::TaskGroup kinds;
    for (std::string_view kind : {nmsp::kGnwVpcAttach, nmsp::kGnwVgwAttach, nmsp::kGnwPeerAttach}) {
      kinds.Spawn("desc-attach", [&w, kind, &trRegions] {
        fetchDescinfoGnwAttach(w, kind, OwnRow(w, kind), trRegions);
      });
    }
  }

  // Border routers are listed per region, using the region map of the physical connections.
  // Without that map this step is skipped and the walk still returns success.
  if (auto vpcRegions =
          getRegionDomainMap(w.client, nmsp::kPhysicalConnection, w.env.profile, w.rt())) {
    const DescQueryParam vgw = OwnRow(w, nmsp::kBorderRouter);
    tools::TaskGroup routers;
    for (const auto& [region, endpoint] : *vpcRegions) {
      if (InProfileList(w.env.profile, profile_key::kVpcFamilySkipRegions, region)) continue;
      DescQueryParam rp = vgw;
      // A region with its own endpoint uses it; otherwise the row's template is filled in. With
      // region r1, "a.{regionid}.b" becomes "a.r1.b".
      rp.domain = endpoint.empty() ? FillRegion(vgw.domain, region) : endpoint;
      rp.region = region;
      // Each task takes its own rp by move, because the loop variable is gone before the task may
      // have run.
      routers.Spawn("desc-vgw", [&w, rp = std::move(rp)] {
        const std::string logid = fmt::format("{}:{}:{}", w.userId(), rp.apiname, rp.domain);
        if (auto err = fetchDescinfoUniModePage(w, logid, nmsp::kBorderRouter, rp)) {
          w.rt().log().Error("fetchDescinfoUniModeNamespaceGnw query vgw fail logid:{}, err:{}",
                             logid, err->text());
        }
      });
    }
  }
  log.Info(
      "fetchDescinfoUniModeNamespaceGnw query tr and attach done gnwidlist:{}, "
      "gnwtrcount:{}",
      gnwIds.size(), trRegions.size());
  return std::nullopt;
}

}  // namespace obv::descinfo
