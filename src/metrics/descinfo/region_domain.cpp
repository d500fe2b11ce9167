/*
 * Builds the map from region id to endpoint host for one namespace, either by asking the service
 * for its region list or by reading a table of the deployment profile. getRegionDomainMap picks
 * the source: a region list is requested by fetchDescribeRegions and read by DecodeRegionList,
 * anything else goes to builtinRegionDomainMap. How an answer is read comes from constant specs,
 * looked up by the answer kind that the catalogue names, so a further service needs a further spec
 * and not a further decoder. Nothing is kept between calls. A result of nullopt means that there
 * is no map, while an empty map means that no region was left.
 */
#include "metrics/descinfo/region_domain.h"

#include <array>
#include <vector>

#include "metrics/descinfo/descriptors.h"
#include "metrics/descinfo/query_params.h"
#include "utils/config/deployment_profile.h"
#include "utils/namespace/catalogue.h"
#include "utils/tools/helpers.h"
#include "utils/tools/json_read.h"

namespace obv::descinfo {
namespace {

using nlohmann::json;

// How one region-list answer is read.
struct RegionListSpec {
  std::string_view fn;  // the variant's name
  // Passed to both JsonFields readers, the one for the whole answer and the one for each entry.
  std::string_view record;
  // One or two member names leading to the array of regions. An empty second name says that the
  // array sits directly under the first.
  Path entries;
  std::string_view idKey;
  std::string_view endpointKey;  // empty: every region maps to the empty host
  bool needX20 = false;          // only entries whose "SupportFrostx20" is true
};

constexpr RegionListSpec kVpc{"getRegionDomainMapForVPCProduct",
                              "DescribeRegionsRespForVpc",
                              {"Regions", "Region"},
                              "RegionId",
                              "RegionEndpoint"};
constexpr RegionListSpec kQdb{"getRegionDomainMapForNamespaceQdb",
                              "DescribeRegionsRespForQdb",
                              {"Regions", "QDBRegion"},
                              "RegionId",
                              "RegionEndpoint"};
constexpr RegionListSpec kRedis{"getRegionDomainMapForNamespaceRedis",
                                "DescribeRegionsRespForRedis",
                                {"RegionIds", "MemoraRegion"},
                                "RegionId",
                                "RegionEndpoint"};
constexpr RegionListSpec kLbq{"getRegionDomainMapForNamespaceLbq",
                              "DescribeRegionsRespForLBQ",
                              {"Regions", "Region"},
                              "RegionId",
                              "RegionEndpoint"};
// With the empty second name "Regions" itself is read as the array, whereas kVpc goes one step
// further to "Region" inside it.
constexpr RegionListSpec kAlb{"getRegionDomainMapForNamespaceAlb",
                              "DescribeRegionsRespForALB",
                              {"Regions", {}},
                              "RegionId",
                              "RegionEndpoint"};
constexpr RegionListSpec kNlb{"getRegionDomainMapForNamespaceNlb",
                              "DescribeRegionsRespForNLB",
                              {"Regions", {}},
                              "RegionId",
                              "RegionEndpoint"};
constexpr RegionListSpec kTarvel{"getRegionDomainMapForNamespaceTarvel",
                                 "DescribeRegionsRespForTarvel",
                                 {"Regions", {}},
                                 "RegionId",
                                 "RegionEndpoint"};
constexpr RegionListSpec kNas{"getRegionDomainMapForNamespaceNas",
                              "DescribeRegionsRespForNas",
                              {"Regions", "Region"},
                              "RegionId",
                              "RegionEndpoint"};
// The member names begin in lower case in this answer, which is why the keys belong to the spec
// and are not fixed in the decoder.
constexpr RegionListSpec kElasticsearch{"getRegionDomainMapForNamespaceElasticsearch",
                                        "DescribeRegionsRespForElasticsearch",
                                        {"Result", {}},
                                        "regionId",
                                        "regionEndpoint"};
constexpr RegionListSpec kRocketmq{"getRegionDomainMapForNamespaceRocketmq",
                                   "DescribeRegionsRespForRocketmq",
                                   {"data", {}},
                                   "regionId",
                                   {}};
// No endpoint key, and needX20 set: an entry with "RegionId" "r1" and "SupportFrostx20" true
// becomes r1 with an empty host, and the same entry with false is left out of the map.
constexpr RegionListSpec kShardq{"getRegionDomainMapForNamespaceShardq",
                                 "DescribeRegionsRespForFrostdbX",
                                 {"Regions", "Region"},
                                 "RegionId",
                                 {},
                                 true};

// By nmsp::RegionAnswer.
constexpr const RegionListSpec* kRegionAnswers[] = {
    &kVpc,    &kQdb, &kRedis,         &kLbq,      &kAlb,    &kNlb,
    &kTarvel, &kNas, &kElasticsearch, &kRocketmq, &kShardq,
};
// The enumerator's value is the index into the array, so the pointers must stand in the enum's
// order. This check ties the length to kShardq; two swapped pointers would still compile, so the
// order has to be kept by hand.
static_assert(std::size(kRegionAnswers) == static_cast<size_t>(nmsp::RegionAnswer::kShardq) + 1);

// The region list of ns, or nullptr when its regions do not come from a list.
const nmsp::RegionList* RegionListOf(std::string_view ns) {
  // The result points into the catalogue's description, so callers borrow it and own nothing.
  const nmsp::Describe& d = nmsp::DescribeOf(ns);
  return d.regions == nmsp::RegionSource::kList ? &d.regionList : nullptr;
}

// Works in two passes. The first decodes the entries and gives up on the whole answer at the first
// bad one; the second applies the filters and fills the map. A caller therefore gets the complete
// filtered list or nullopt, but no partial list.
std::optional<RegionDomainMap> DecodeRegionList(const nmsp::RegionList& l, std::string_view body,
                                                const config::DeploymentProfile& profile,
                                                const Runtime& rt) {
  const RegionListSpec& s = *kRegionAnswers[static_cast<size_t>(l.answer)];
  auto parsed = tools::ParseJsonObject(body);
  if (!parsed) return std::nullopt;
  tools::JsonFields top(*parsed, std::string(s.record));
  struct Entry {
    std::string id, endpoint;
    bool x20 = false;
  };
  std::vector<Entry> entries;
  const auto list = s.entries.second.empty() ? top.Array({s.entries.first})
                                             : top.Array({s.entries.first, s.entries.second});
  for (const json* e : list) {
    tools::JsonFields f(*e, std::string(s.record));
    Entry x;
    f.Str(s.idKey, x.id);
    if (!s.endpointKey.empty()) f.Str(s.endpointKey, x.endpoint);
    if (s.needX20) f.Bool("SupportFrostx20", x.x20);
    // One unreadable entry rejects the answer, because a map with a region missing would look just
    // like a complete one.
    if (f.Err()) return std::nullopt;
    entries.push_back(std::move(x));
  }
  // An error of the outer reader also ends in nullopt, so that it is not taken for a service
  // without regions.
  if (top.Err()) return std::nullopt;

  RegionDomainMap out;
  for (auto& e : entries) {
    if (s.needX20 && !e.x20) continue;
    // kTarvel regions pass two skip lists: this one of their own, which logs what it drops, and
    // then the general one below, which applies to all kinds but kNone and drops silently.
    if (l.skip == nmsp::ListSkip::kTarvel &&
        InProfileList(profile, profile_key::kTarvelSkipRegions, e.id)) {
      rt.log().Info("getRegionDomainMapForNamespaceTarvel skip region:{}", e.id);
      continue;
    }
    if (l.skip != nmsp::ListSkip::kNone &&
        InProfileList(profile, profile_key::kDescSkipRegions, e.id)) {
      continue;
    }
    // When an id occurs twice, the host of the later entry wins.
    out.insert_or_assign(std::move(e.id), std::move(e.endpoint));
  }
  return out;
}

}  // namespace

// Looks up the list rules of ns and leaves the reading to DecodeRegionList. A namespace without
// region list gives nullopt, just as a body that does not decode.
std::optional<RegionDomainMap> decodeRegionList(std::string_view ns, std::string_view body,
                                                const config::DeploymentProfile& profile,
                                                const Runtime& rt) {
  const nmsp::RegionList* l = RegionListOf(ns);
  if (l == nullptr) return std::nullopt;
  return DecodeRegionList(*l, body, profile, rt);
}

std::optional<RegionDomainMap> builtinRegionDomainMap(const sdk::client::Client& client,
                                                      std::string_view ns,
                                                      const config::DeploymentProfile& profile) {
  const nmsp::Describe& d = nmsp::DescribeOf(ns);
  if (d.regions == nmsp::RegionSource::kBuiltin) {
    RegionDomainMap out;
    const auto& table =
        profile.Table(std::string(profile_key::kBuiltinRegionsPrefix) + std::string(ns));
    for (const auto& [region, rule] : table) {
      // The rule's text decides how the host is made: "central" gives the same central endpoint
      // for each such region, "regional" or an empty rule builds one from the region id, and other
      // text is the host itself. A row r1 with rule "my-host" thus gives r1 the host "my-host".
      if (rule == "central") {
        out[region] = client.CentralEndpoint(d.builtinHost);
      } else if (rule == "regional" || rule.empty()) {
        out[region] = client.RegionalEndpoint(d.builtinHost, region);
      } else {
        out[region] = rule;  // an explicit host
      }
    }
    return out;
  }
  return std::nullopt;
}

// Sends one request, without a retry here, and returns the undecoded body. The general values are
// set first and the list's own method, path, scheme and fixed parameters afterwards, so the latter
// replace the defaults "POST" and "http".
std::optional<std::string> fetchDescribeRegions(sdk::client::Client& client, std::string_view ns,
                                                const config::DeploymentProfile& profile,
                                                const Runtime& rt) {
  if (ns.empty()) return std::nullopt;
  auto p = regionQueryParams(ns, client, profile);
  if (!p) return std::nullopt;

  sdk::requests::CommonRequest req;
  req.Method = "POST";
  req.Domain = p->domain;
  req.Version = p->apiver;
  req.ApiName = p->apiname;
  req.Scheme = "http";
  req.QueryParams["Action"] = p->apiname;
  const nmsp::RegionList& l = *RegionListOf(ns);
  if (!l.method.empty()) req.Method = std::string(l.method);
  // A path brings the JSON content type with it; the "Action" parameter set above is sent in both
  // cases.
  if (!l.path.empty()) {
    req.Headers["Content-Type"] = "application/json;charset=utf-8";
    req.PathPattern = std::string(l.path);
  }
  if (l.https) req.Scheme = "https";
  // The order settles conflicts: a fixed parameter replaces an equal key set before it, such as
  // "Action", while a positive page size replaces a fixed "PageSize". With a page size of 0 no
  // such parameter is added.
  for (const auto& q : l.fixed) req.QueryParams[std::string(q.key)] = std::string(q.value);
  if (p->pagesize > 0) req.QueryParams["PageSize"] = std::to_string(p->pagesize);

  auto resp = client.ProcessCommonRequest(req);
  if (!resp) {
    rt.log().Error("fetchDescribeRegions fail req:{} resp:{} err:{}", tools::OneLine(req.String()),
                   tools::OneLine(resp.error().Response().String()),
                   tools::OneLine(resp.error().Error()));
    return std::nullopt;
  }
  // The call itself went through here, but a body that came with another status must not reach the
  // decoder as a region list.
  if (resp->GetHttpStatus() != 200) {
    rt.log().Error("fetchDescribeRegions http status:{}", resp->GetHttpStatus());
    return std::nullopt;
  }
  return resp->GetHttpContentString();
}

// The two sources are exclusive. When a namespace has a region list and the fetch or the decoding
// fails, the result is nullopt with no fallback to the built-in table. Callers cannot tell that
// failure from a namespace that has no regions at all, since both give nullopt.
std::optional<RegionDomainMap> getRegionDomainMap(sdk::client::Client& client, std::string_view ns,
                                                  const config::DeploymentProfile& profile,
                                                  const Runtime& rt) {
  if (!nmsp::FactsOf(ns).Described()) return std::nullopt;
  if (const nmsp::RegionList* l = RegionListOf(ns)) {
    auto body = fetchDescribeRegions(client, ns, profile, rt);
    if (!body) return std::nullopt;
    return DecodeRegionList(*l, *body, profile, rt);
  }
  return builtinRegionDomainMap(client, ns, profile);
}

}  // namespace obv::descinfo
