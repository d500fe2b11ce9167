/*
 * Resolves edge region ids to a city and a carrier. getAllEdgxIspInfo looks in the deployment's
 * carrier map first and asks the API only for regions missing there, going through a wrapper that
 * retries the single request. The city is cut from the region id itself, so the API answer
 * supplies just the carrier name.
 */
#include "metrics/descinfo/edgx_isp.h"

#include <chrono>

#include "metrics/descinfo/desc_record.h"
#include "utils/namespace/catalogue.h"
#include "utils/tools/helpers.h"
#include "utils/tools/json_read.h"
#include "utils/tools/retry.h"

namespace obv::descinfo {

std::string EdgxCityOf(const std::string& region) {
  const size_t first = region.find('-');
  if (first == std::string::npos) return region;
  // The search starts behind the first hyphen: "aa-bb-cc" gives "aa-bb", while "aa-bb" has no
  // second hyphen and comes back whole.
  const size_t second = region.find('-', first + 1);
  if (second == std::string::npos) return region;
  return region.substr(0, second);
}

Result<edgx::EdgxCarrier> fetchEdgxIspInfoFromAPI(sdk::Client& client, const std::string& region,
                                                  const std::string& logid, const Runtime& rt) {
  sdk::requests::CommonRequest req;
  req.Method = "GET";
  req.Domain = client.CentralEndpoint(nmsp::svc::kEdgx);
  req.Version = "2017-11-10";
  req.Scheme = "http";
  req.ApiName = "DescribeRegionIsps";
  req.QueryParams["EdgxRegionId"] = region;

  auto resp = client.ProcessCommonRequest(req);
  if (!resp) {
    rt.log().Error("fetchEdgxIspInfoFromAPI fail logid:{}, req:{}, resp:{}, err:{}", logid,
                   tools::OneLine(req.String()), tools::OneLine(resp.error().Response().String()),
                   tools::OneLine(resp.error().Error()));
    return Fail(resp.error().Error());
  }
  if (resp->GetHttpStatus() != 200) {
    rt.log().Error("fetchEdgxIspInfoFromAPI not200 logid:{}, httpstatus:{}", logid,
                   resp->GetHttpStatus());
    return Fail("httpstatus not200");
  }
  const std::string& body = resp->GetHttpContentString();
  if (body.empty()) {
    rt.log().Error("fetchEdgxIspInfoFromAPI resp empty logid:{}, err:{}", logid, "<nil>");
    return Fail("fetchEdgxIspInfoFromAPI empty response");
  }
  std::string requestId, first;
  size_t isps = 0;
  Status err;
  if (auto parsed = tools::ParseJsonObject(body)) {
    tools::JsonFields f(*parsed, "EdgxRegionIspResp");
    f.Str("RequestId", requestId);
    for (const auto* e : f.Array({"Isps"})) {
      tools::JsonFields isp(*e, "EdgxRegionIspResp.Isps");
      std::string code, name;
      isp.Str("Code", code).Str("Name", name);
      // Keeps the first entry error. The loop still visits every entry, so a wrongly typed value
      // in a later one fails the call although only the first name is used.
      if (!err) err = isp.Err();
      if (isps++ == 0) first = std::move(name);
    }
    // Covers RequestId and the Isps lookup; an entry's error takes precedence over these.
    if (!err) err = f.Err();
  } else {
    err = parsed.error();
  }
  if (err) {
    rt.log().Error("fetchEdgxIspInfoFromAPI unmarshal fail logid:{}, err:{}, resp:{}", logid,
                   err->text(), tools::Excerpt(body));
    return std::unexpected(*err);
  }
  rt.log().Info("fetchEdgxIspInfoFromAPI resp logid:{}, requestId:{}, edgxregionId:{}", logid,
                requestId, region);
  // Tests the number of entries, not the name, so a first entry with an empty name still yields a
  // carrier.
  if (isps == 0) return Fail("fetchEdgxIspInfoFromAPI no valid content");
  return edgx::EdgxCarrier{EdgxCityOf(region), first};
}

Result<edgx::EdgxCarrier> fetchEdgxIspInfoFromAPIWrapper(sdk::Client& client,
                                                         const std::string& region,
                                                         const std::string& logid,
                                                         const Runtime& rt) {
  // Three failed calls cost two pauses, one second in all, since no pause follows the last.
  auto isp = tools::CallWithRetry(
      {.attempts = 3, .pause = std::chrono::milliseconds(500), .pause_after_last = false},
      *rt.clock, rt.stop,
      [&](int) { return tools::AttemptOf(fetchEdgxIspInfoFromAPI(client, region, logid, rt)); });
  if (isp) return isp;
  // The cause of each failure is in the log lines of the single calls; the caller gets just this
  // general text.
  return Fail("fetchEdgxIspInfoFromAPIWrapper fail");
}

std::pair<EdgxIspMap, bool> getAllEdgxIspInfo(const edgx::EdgxCarriers& carriers,
                                              sdk::Client& client, const std::string& logid,
                                              const std::set<std::string>* regions,
                                              const Runtime& rt) {
  // Null and empty differ: null gives false, while an empty set gives an empty map and true.
  if (regions == nullptr) {
    rt.log().Info("getAllEdgxIspInfo edgxregion invalid nil");
    return {{}, false};
  }
  EdgxIspMap out;
  for (const auto& region : *regions) {
    if (auto it = carriers.find(region); it != carriers.end()) {
      out[region] = it->second;
      continue;
    }
    // A failed region is left out and the flag stays true, so a caller must be ready for a missing
    // key.
    if (auto r = fetchEdgxIspInfoFromAPIWrapper(client, region, logid, rt)) {
      out[region] = *r;
    }
  }
  return {std::move(out), true};
}

}  // namespace obv::descinfo
