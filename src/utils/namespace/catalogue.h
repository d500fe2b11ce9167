// The namespace catalogue: one constant row per monitoring namespace with every fact the code
// decides per namespace: how its series are formatted, how its pulled records are parsed, which
// metadata refreshers serve it, its tag resource type and resource-group listing, and how its
// instances are described (the describe call, its paging, the answer's form and the region
// list). A namespace without row behaves as the default row (`FactsOf`). Prefix rows match every
// namespace that starts with their name; an exact row wins over them.
//
// Pure constant data: it includes nothing from the modules that read it. The lookup scans a
// short table, cheap enough for once per batch (not per point). Safe from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace obv::nmsp {

// Namespaces that code names. Everything else about them is in their rows.
inline constexpr std::string_view kCompute = "nbx_vmk_dashboard";
inline constexpr std::string_view kObjectStorage = "nbx_bvs_dashboard";
inline constexpr std::string_view kMemora = "nbx_memora";
inline constexpr std::string_view kPhysicalConnection = "nbx_physical_connection";
inline constexpr std::string_view kBorderRouter = "nbx_vgw";
inline constexpr std::string_view kGnw = "nbx_gnw";
inline constexpr std::string_view kGnwTransitRouter = "nbx_gnw_tr";
inline constexpr std::string_view kGnwVpcAttach = "nbx_gnw_vpc_attach";
inline constexpr std::string_view kGnwVgwAttach = "nbx_gnw_vgw_attach";
inline constexpr std::string_view kGnwPeerAttach = "nbx_gnw_peer_attach";
inline constexpr std::string_view kIpv6Gateway = "nbx_ipv6_gateway_fake";
inline constexpr std::string_view kIpv6Address = "nbx_ipv6_address_fake";
inline constexpr std::string_view kClickhouseCommunity = "nbx_clickhouse_community_compatible";
inline constexpr std::string_view kClickhouseEnterprise = "nbx_clickhouse_enterprise_edition";
inline constexpr std::string_view kLbqInstance = "nbx_lbq_dashboard_instance";
inline constexpr std::string_view kLbqListener = "nbx_lbq_dashboard_listener";
// The log-monitoring families (prefix rows).
inline constexpr std::string_view kLogMonitorV2Prefix = "nbx_logMonitor_v2_";
inline constexpr std::string_view kLogMonitorPrefix = "nbx_logMonitor_";

// Host words of the services the describe and region-list calls go to.
namespace svc {
inline constexpr std::string_view kCs = "cs";  // container service
inline constexpr std::string_view kKafka = "kafka";
inline constexpr std::string_view kFrostdb = "frostdb";
inline constexpr std::string_view kVpc = "vpc";
inline constexpr std::string_view kMongodb = "mongodb";
inline constexpr std::string_view kQdb = "qdb";
inline constexpr std::string_view kMemora = "memora";
inline constexpr std::string_view kLbq = "lbq";
inline constexpr std::string_view kRocketmq = "rocketmq";
inline constexpr std::string_view kElasticsearch = "elasticsearch";
inline constexpr std::string_view kAmqp = "amqp";
inline constexpr std::string_view kGnw = "gnw";
inline constexpr std::string_view kAlb = "alb";
inline constexpr std::string_view kTarvel = "tarvel";
inline constexpr std::string_view kEdgx = "edgx";
inline constexpr std::string_view kShardq = "shardq";
inline constexpr std::string_view kNlb = "nlb";
inline constexpr std::string_view kClickhouse = "clickhouse";
inline constexpr std::string_view kEmr = "emr";
inline constexpr std::string_view kNas = "nas";
inline constexpr std::string_view kBvs = "bvs";
}  // namespace svc

// ---- Formatting ----

// Namespaces with description rules of their own.
enum class DescRule { kPlain, kEdgx, kAmqp, kPhysicalConnection, kFrostdb, kQdb, kGnw, kLbq };

// Task items a namespace reads: its refresher and, for some, the labels of its series.
enum class Tasks {
  kNone,
  kProbe,         // site-monitoring tasks; the series get the task's labels
  kBrowserProbe,  // browser site-monitoring tasks only; no task labels
  kDetection,     // detection tasks; the series get the task's labels
};

// ---- Pulling ----

// How the records of a batch are parsed.
enum class ParseForm {
  kGeneric,
  kNetworkMonitor,  // the site-monitoring records
  kLogMonitorV2,    // log-monitoring records by the configured metric definitions
  kDropped,         // nothing is parsed
};

// The instance-id rule of the generic parse.
enum class ParseRule {
  kNone,
  kWaf,            // "domain" from "resource" when missing
  kEmr,            // id from "clusterId" when empty
  kK8s,            // id from "cluster"
  kGnw,            // id from "gnwId" when empty
  kAlb,            // id from "loadBalancerId" when empty
  kMemora,         // id without its "-db-<digits>" suffix
  kFrostdb,        // id from "clusterId" when empty or a node id
  kXtstore,        // id from "xtClusterId" when empty
  kClickhouse,     // id from "clusterId" when empty
  kObvDetect,      // id from "taskId" when empty
  kNewBgpDdos,     // id from "InstanceId" when empty
  kElasticsearch,  // id from "clusterId" when empty
  kBvs,            // id "bvs_bucket_<BucketName>" when empty
};

// A built-in value for one metric of a namespace.
struct MetricValue {
  std::string_view metric;
  std::string_view value;
};

// ---- Resource groups ----

// Service code and resource type that "ListResources" takes for a namespace.
struct ResourceListing {
  std::string_view service;
  std::string_view resourceType;
  constexpr bool empty() const { return service.empty(); }
};

// ---- Description: the answer's form ----

// A chain of at most two object keys from an answer's (or an entry's) top level.
struct Path {
  std::string_view first;
  std::string_view second;
  constexpr bool empty() const { return first.empty(); }
};

enum class TotalRule {
  IntAt,    // the whole number at totalPath
  CountAt,  // the number of entries of the array at totalPath in this answer
};

enum class KeyForm {
  Plain,     // the instance id
  Prefix,    // keyPrefix followed by the instance id
  IdRegion,  // the instance id, "_" and the region of the fetch
};

enum class RegionFrom {
  Entry,  // the entry's regionKey
  Fetch,  // the region handed to the fetch
  None,   // always empty
};

// Behaviour of its own, beyond the descriptor's common steps.
enum class Special {
  None,
  LbqListener,  // key "<lb>_<protocol>_<port>", description falls back to "<protocol>_<port>"
  FrostdbX,     // one more item per node, with the instance's region and description
  Ipv6Gateway,  // remembers every gateway in the process-wide gateway table
  Ipv6Address,  // "assoGatewayName" from the gateway table
  Edgx,         // "city" and "isp" of the entry's edge region
};

enum class FieldType { String, Int };

struct FieldSpec {
  std::string_view key;
  FieldType type = FieldType::String;
};

// An extra label copied from an entry field.
struct ExtraCopy {
  std::string_view label;
  std::string_view key;
};

// Where the instance list of a describe answer is and which keys give an instance's id, region,
// name, resource group, tags and extra labels, how the key of its description item is formed,
// and how the answer's total and request id are read.
struct DescribeAnswer {
  std::string_view record;  // name of the answer record, for decoding errors; empty: no answer
  std::string_view writer;  // name of the writer, for log lines
  TotalRule total = TotalRule::IntAt;
  Path totalPath{"TotalCount", {}};
  std::string_view requestId = "RequestId";  // empty: the answer carries none
  Path list;                                 // the instance list
  std::string_view id;                       // empty: the entries have no id key
  KeyForm keyForm = KeyForm::Plain;
  std::string_view keyPrefix;
  RegionFrom region = RegionFrom::Entry;
  std::string_view regionKey = "RegionId";
  std::string_view name;
  std::string_view rg;  // entry key of the resource-group id; empty: no resource group
  Path tags;            // empty: no tags
  std::string_view tagKey = "Key";
  std::string_view tagValue = "Value";
  std::span<const ExtraCopy> extras;
  Path nodes;  // a list of sub-entries per entry
  std::span<const FieldSpec> nodeFields;
  bool nodeRoles = false;             // Extra "<node id>:role" -> role for nodes "pi-..." (frostdb)
  std::span<const FieldSpec> fields;  // further entry fields a special writer reads
  Special special = Special::None;
  std::string_view nextToken;  // top-level token key of the answer; empty: none
  bool returnsToken = false;   // the writer returns the answer's token (token-paged walks)
  bool skipEmptyId = false;    // entries without an id are not written
};

// ---- Description: the calls ----

// Where a call goes.
enum class EndpointKind {
  None,              // empty: the region map gives the endpoint
  Central,           // <service>.<domain>
  RegionalTemplate,  // <service>.{regionid}.<domain>: the region is filled in per fetch
  Home,              // <service>.<home region>.<domain>
};

struct EndpointRef {
  EndpointKind kind = EndpointKind::None;
  std::string_view service;
};

inline constexpr EndpointRef kNoEndpoint{};
inline constexpr EndpointRef Central(std::string_view s) { return {EndpointKind::Central, s}; }
inline constexpr EndpointRef Template(std::string_view s) {
  return {EndpointKind::RegionalTemplate, s};
}
inline constexpr EndpointRef Home(std::string_view s) { return {EndpointKind::Home, s}; }

// Page size, version, action and endpoint of one call; page size -1 marks a namespace that only
// groups others.
struct ApiCall {
  int64_t pageSize = 0;
  std::string_view apiVersion;
  std::string_view apiName;
  EndpointRef endpoint;
};

struct QueryParam {
  std::string_view key;
  std::string_view value;
};

// How the instances of a namespace are walked.
enum class Walk {
  kPage,                // page-number requests, the further pages side by side
  kToken,               // next-token requests, one after the other
  kBuckets,             // the object-storage bucket listing
  kPhysicalConnection,  // page walks of the connections and of the border routers
  kGnw,                 // networks, transit routers, attachments and border routers
  kIpv6Bandwidth,       // the IPv6 gateways, then the addresses
  kClickhouse,          // the two column-store editions
  kLbq,                 // the load balancers, then the listeners
};

// What a namespace's page request adds to the generic one.
struct PageForm {
  std::string_view method;            // empty: POST
  std::string_view path;              // path-style request with a JSON content type; empty: RPC
  std::string_view pageKey, sizeKey;  // further page parameters; empty: none
  bool sendZero = false;              // the further page parameters are sent even when "0"
  std::span<const QueryParam> fixed;
};

// What a namespace's token request sends besides "MaxResults" and "NextToken".
struct TokenForm {
  std::string_view method;  // empty: POST
  bool regionId = false;    // "RegionId" when the region is not empty
  std::span<const QueryParam> fixed;
};

// How one region-list answer is read (the decoders of the description fetch).
enum class RegionAnswer {
  kVpc,
  kQdb,
  kMemora,
  kLbq,
  kAlb,
  kNlb,
  kTarvel,
  kNas,
  kElasticsearch,
  kRocketmq,
  kShardq,
};

// Regions left out of a region list as it is read (entries of the deployment profile).
enum class ListSkip {
  kNone,
  kDesc,    // desc_skip_regions
  kTarvel,  // tarvel_skip_regions (logged), then desc_skip_regions
};

// The region-list call of a namespace and how its answer is read.
struct RegionList {
  ApiCall call;
  RegionAnswer answer = RegionAnswer::kVpc;
  ListSkip skip = ListSkip::kDesc;
  std::string_view method;  // empty: POST
  std::string_view path;    // path-style request with a JSON content type; empty: RPC
  bool https = false;
  std::span<const QueryParam> fixed;  // besides "PageSize" when the page size is above 0
};

// Where the regions of a described namespace come from.
enum class RegionSource {
  kNone,     // described once, without region
  kList,     // the service's own region list
  kBuiltin,  // the profile's table "desc_regions_<namespace>"
};

// Regions left out of the walk over a namespace's regions (entries of the deployment profile).
enum class WalkSkip {
  kNone,
  kVpcFamily,  // the list vpc_family_skip_regions
  kShardq,     // the value shardq_skip_region
  kRocketmq,   // the value rocketmq_skip_region
};

struct Describe {
  ApiCall call;
  Walk walk = Walk::kPage;
  PageForm page;
  TokenForm token;
  bool https = false;                // the describe requests go by https
  bool requestIdFromHeader = false;  // an empty "RequestId" falls back to the answer's header
  std::string_view describedAs;      // another namespace whose instances stand for these
  DescribeAnswer answer;
  RegionSource regions = RegionSource::kNone;
  RegionList regionList;         // kList
  std::string_view builtinHost;  // kBuiltin: the host word of the table's endpoints
  WalkSkip walkSkip = WalkSkip::kNone;
};

// ---- The row ----

enum class Match { kExact, kPrefix };

struct Namespace {
  std::string_view name;
  Match match = Match::kExact;

  // Formatting.
  std::string_view descNameLabel = "ins_name";  // label of the description; empty: none
  DescRule descRule = DescRule::kPlain;
  bool regionFromDesc = true;  // "regionId" from the description
  bool hosts = false;          // the host refresher serves it; its series get host labels
  Tasks tasks = Tasks::kNone;
  bool dropRegion = false;  // the point's "region" label is not copied
  bool timeShift = false;   // times shifted for the accounts of the time-shift list

  // Tags and resource groups.
  bool tagged = false;             // a row of the resource-type table: its series get tags
  std::string_view resourceType;   // the tag listing's resource name pattern; empty: none
  bool systemTags = false;         // tag listing with the system tags and resource groups
  std::string_view tagIdPrefix;    // put before the resource id of a tag listing
  ResourceListing resourceGroups;  // the resource-group listing; empty: none

  // Pulling.
  ParseForm parse = ParseForm::kGeneric;
  ParseRule parseRule = ParseRule::kNone;
  bool noStatistics = false;  // pulled without statistics
  std::span<const MetricValue> fixedPeriods;
  std::span<const MetricValue> fixedStatistics;
  std::span<const std::string_view> skippedMetrics;  // never pulled
  bool anyPeriod = false;                            // the smallest listed period, even below 60 s

  // Description.
  std::optional<Describe> describe;

  // The built-in period (or statistic) of metric, or nullopt.
  constexpr std::optional<std::string_view> FixedPeriod(std::string_view metric) const {
    return Lookup(fixedPeriods, metric);
  }
  constexpr std::optional<std::string_view> FixedStatistic(std::string_view metric) const {
    return Lookup(fixedStatistics, metric);
  }
  constexpr bool Skips(std::string_view metric) const {
    for (auto m : skippedMetrics) {
      if (m == metric) return true;
    }
    return false;
  }
  constexpr bool Described() const { return describe.has_value(); }
  constexpr bool Matches(std::string_view ns) const {
    return match == Match::kExact ? ns == name : ns.starts_with(name);
  }

 private:
  static constexpr std::optional<std::string_view> Lookup(std::span<const MetricValue> values,
                                                          std::string_view metric) {
    for (const auto& v : values) {
      if (v.metric == metric) return v.value;
    }
    return std::nullopt;
  }
};

// The row of ns (an exact row, else the first prefix row that matches), or nullptr.
const Namespace* FindNamespace(std::string_view ns);
// The row of ns, or the default row for a namespace without one.
const Namespace& FactsOf(std::string_view ns);
// The describe facts of ns, or the defaults (a page walk of plain requests) of a namespace that
// is not described.
const Describe& DescribeOf(std::string_view ns);
// Every row, in table order: the exact rows, then the prefix rows.
std::span<const Namespace> AllNamespaces();

}  // namespace obv::nmsp
