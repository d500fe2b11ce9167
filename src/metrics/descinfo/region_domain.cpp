#include "metrics/descinfo/region_domain.h"

#include <array>
#include <vector>

#include "metrics/descinfo/descriptors.h"
#include "metrics/descinfo/query_params.h"
#include "utils/config/deployment_profile.h"
#include "utils/tools/helpers.h"
#include "utils/tools/json_read.h"

namespace obv::descinfo {
namespace {

using nlohmann::json;

enum class RegionSkip {
  None,
  Desc,    // desc_skip_regions
  Tarvel,  // tarvel_skip_regions (logged), then desc_skip_regions
};

// How one region-list answer is read.
struct RegionListSpec {
  std::string_view fn;  // the variant's name
  std::string_view record;
  Path entries;
  std::string_view idKey;
  std::string_view endpointKey;  // empty: every region maps to the empty host
  RegionSkip skip = RegionSkip::Desc;
  bool needX20 = false;  // only entries whose "SupportFrostx20" is true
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
                                 "RegionEndpoint",
                                 RegionSkip::Tarvel};
constexpr RegionListSpec kNas{"getRegionDomainMapForNamespaceNas",
                              "DescribeRegionsRespForNas",
                              {"Regions", "Region"},
                              "RegionId",
                              "RegionEndpoint"};
constexpr RegionListSpec kElasticsearch{"getRegionDomainMapForNamespaceElasticsearch",
                                        "DescribeRegionsRespForElasticsearch",
                                        {"Result", {}},
                                        "regionId",
                                        "regionEndpoint",
                                        RegionSkip::None};
constexpr RegionListSpec kRocketmq{"getRegionDomainMapForNamespaceRocketmq",
                                   "DescribeRegionsRespForRocketmq",
                                   {"data", {}},
                                   "regionId",
                                   {},
                                   RegionSkip::None};
constexpr RegionListSpec kShardq{"getRegionDomainMapForNamespaceShardq",
                                 "DescribeRegionsRespForFrostdbX",
                                 {"Regions", "Region"},
                                 "RegionId",
                                 {},
                                 RegionSkip::None,
                                 true};

struct NsRegionList {
  std::string_view ns;
  const RegionListSpec* spec;
};

constexpr std::array kRegionLists{
    NsRegionList{"nbx_vpn", &kVpc},
    NsRegionList{"nbx_vpc_eip", &kVpc},
    NsRegionList{"nbx_nat_gateway", &kVpc},
    NsRegionList{"nbx_ipv6_bandwidth", &kVpc},
    NsRegionList{"nbx_bandwidth_package", &kVpc},
    NsRegionList{"nbx_physical_connection", &kVpc},
    NsRegionList{"nbx_qdb_dashboard", &kQdb},
    NsRegionList{"nbx_memora", &kRedis},
    NsRegionList{"nbx_lbq_dashboard", &kLbq},
    NsRegionList{"nbx_alb", &kAlb},
    NsRegionList{"nbx_nlb", &kNlb},
    NsRegionList{"nbx_nas", &kNas},
    NsRegionList{"nbx_tarvel", &kTarvel},
    NsRegionList{"nbx_shardq", &kShardq},
    NsRegionList{"nbx_rocketmq", &kRocketmq},
    NsRegionList{"nbx_elasticsearch", &kElasticsearch},
};

// Namespaces with a built-in region table and the host word of their endpoints.
struct BuiltinTable {
  std::string_view ns;
  std::string_view service;
};
constexpr std::array kBuiltinTables{
    BuiltinTable{"nbx_mongodb", svc::kMongodb}, BuiltinTable{"nbx_frostdb", svc::kFrostdb},
    BuiltinTable{"nbx_emr", svc::kEmr},         BuiltinTable{"nbx_amqp", svc::kAmqp},
    BuiltinTable{"nbx_kafka", svc::kKafka},     BuiltinTable{"nbx_clickhouse", svc::kClickhouse},
};

const RegionListSpec* FindRegionList(std::string_view ns) {
  for (const auto& r : kRegionLists) {
    if (r.ns == ns) return r.spec;
  }
  return nullptr;
}

std::optional<RegionDomainMap> DecodeRegionList(const RegionListSpec& s, std::string_view body,
                                                const AppContext& app) {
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
    if (f.Err()) return std::nullopt;
    entries.push_back(std::move(x));
  }
  if (top.Err()) return std::nullopt;

  RegionDomainMap out;
  for (auto& e : entries) {
    if (s.needX20 && !e.x20) continue;
    if (s.skip == RegionSkip::Tarvel && InProfileList(app, profile_key::kTarvelSkipRegions, e.id)) {
      app.log().Info("getRegionDomainMapForNamespaceTarvel skip region:{}", e.id);
      continue;
    }
    if (s.skip != RegionSkip::None && InProfileList(app, profile_key::kDescSkipRegions, e.id)) {
      continue;
    }
    out.insert_or_assign(std::move(e.id), std::move(e.endpoint));
  }
  return out;
}

}  // namespace

std::optional<RegionDomainMap> decodeRegionList(std::string_view ns, std::string_view body,
                                                const AppContext& app) {
  const RegionListSpec* s = FindRegionList(ns);
  if (s == nullptr) return std::nullopt;
  return DecodeRegionList(*s, body, app);
}

std::optional<RegionDomainMap> builtinRegionDomainMap(const sdk::client::Client& client,
                                                      std::string_view ns, const AppContext& app) {
  for (const auto& t : kBuiltinTables) {
    if (t.ns != ns) continue;
    RegionDomainMap out;
    if (!app.Profile) return out;
    const auto& table =
        app.Profile->Table(std::string(profile_key::kBuiltinRegionsPrefix) + std::string(ns));
    for (const auto& [region, rule] : table) {
      if (rule == "central") {
        out[region] = client.CentralEndpoint(t.service);
      } else if (rule == "regional" || rule.empty()) {
        out[region] = client.RegionalEndpoint(t.service, region);
      } else {
        out[region] = rule;  // an explicit host
      }
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> fetchDescribeRegions(sdk::client::Client& client, std::string_view ns,
                                                const AppContext& app) {
  if (ns.empty()) return std::nullopt;
  auto p = regionQueryParams(ns, client, app);
  if (!p) return std::nullopt;

  sdk::requests::CommonRequest req;
  req.Method = "POST";
  req.Domain = p->domain;
  req.Version = p->apiver;
  req.ApiName = p->apiname;
  req.Scheme = "http";
  req.QueryParams["Action"] = p->apiname;
  if (ns == "nbx_rocketmq") {
    req.Method = "GET";
    req.Headers["Content-Type"] = "application/json;charset=utf-8";
    req.PathPattern = "/regions";
    req.Scheme = "https";
  } else if (ns == "nbx_elasticsearch") {
    req.Method = "GET";
    req.Headers["Content-Type"] = "application/json;charset=utf-8";
    req.PathPattern = "/openapi/regions";
  } else if (ns == "nbx_nas") {
    req.QueryParams["FileSystemType"] = "all";
    req.QueryParams["PageSize"] = std::to_string(p->pagesize);
  }

  auto resp = client.ProcessCommonRequest(req);
  if (!resp) {
    app.log().Error("fetchDescribeRegions fail req:{} resp:{} err:{}", tools::OneLine(req.String()),
                    tools::OneLine(resp.error().Response().String()),
                    tools::OneLine(resp.error().Error()));
    return std::nullopt;
  }
  if (resp->GetHttpStatus() != 200) {
    app.log().Error("fetchDescribeRegions http status:{}", resp->GetHttpStatus());
    return std::nullopt;
  }
  return resp->GetHttpContentString();
}

std::optional<RegionDomainMap> getRegionDomainMap(sdk::client::Client& client, std::string_view ns,
                                                  const AppContext& app) {
  if (!IsDescQueryNamespace(ns)) return std::nullopt;
  if (const RegionListSpec* s = FindRegionList(ns)) {
    auto body = fetchDescribeRegions(client, ns, app);
    if (!body) return std::nullopt;
    return DecodeRegionList(*s, *body, app);
  }
  return builtinRegionDomainMap(client, ns, app);
}

}  // namespace obv::descinfo
