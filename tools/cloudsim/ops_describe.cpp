/*
 * Answers a simulated cloud's read-only list calls with JSON or XML built from the world and the
 * caller's account. Two tables drive most of it: a row gives an operation's name, data source and
 * key names, and one shared handler, Describe or RegionList, turns a row and a call into an
 * answer. RegisterDescribeOperations binds each row to its handler by reference, then adds the
 * carrier list and the bucket listing, which have handlers of their own. The handlers keep no
 * state between calls: a next token is just an offset, so a client can resume on any thread.
 */
#include "cloudsim/ops_describe.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "cloudsim/simulator.h"
#include "utils/tools/markup.h"

namespace obv::cloudsim {
namespace {

using nlohmann::json;

// How Describe cuts the matching instances into one answer. Each mode comes down to a half-open
// range [first, last) over the filtered list; All leaves the range at its starting value, the
// whole list, and reads no paging parameter.
enum class Paging {
  Page,   // page number and page size
  Token,  // max results and next token (the token is the offset)
  All,    // everything at once
};

// Which instances Describe keeps before paging. The filter runs first, so totals and token offsets
// count matching instances rather than everything in the account.
enum class Filter {
  None,       // every instance (namespaces without regions)
  Region,     // the call's region: the regional host's, else "RegionId"; none: all
  GnwRegion,  // "GnwId" attribute and the region
  Gnw,        // "GnwId" attribute only
};

// Where the tags of an entry go and their key names; first empty: no tags.
struct TagShape {
  // With second empty the tag array sits directly under first; otherwise it is nested one level
  // deeper, as in {"Tags": {"Tag": [...]}}. An operation with first set gives an empty array for
  // an untagged instance.
  std::string_view first, second, key = "Key", value = "Value";
};

// One describe operation: the instances of its source namespaces, answered in its own shape.
struct DescribeOp {
  // Make uses version for RPC operations and leaves it out for path-style ones, where method and
  // path identify the operation instead.
  std::string_view service, action, version;
  std::string_view method, path;  // path-style operations; empty: RPC
  // Instances are collected in this order, so those of the second namespace follow those of the
  // first in the paged list. An unused slot stays empty and is skipped.
  std::array<std::string_view, 2> sources;
  Paging paging = Paging::Page;
  std::string_view numberKey = "PageNumber", sizeKey = "PageSize";  // Token: max and token keys
  // Stands in for a missing size and also for an explicit 0, in both Page and Token mode.
  int64_t defaultSize = 10;
  // listB empty puts the array directly under listA; otherwise the array becomes member listB of
  // an object named listA.
  std::string_view listA, listB;  // where the entries go
  // An empty key drops that field from the entry. The listener row leaves idKey and nameKey unset,
  // so its entries consist of the instance attributes alone.
  std::string_view idKey, nameKey, regionKey = "RegionId", rgKey = "ResourceGroupId";
  TagShape tags;
  // Follows the same one- or two-level rule as listA and listB. It may name the same outer object
  // as the list, in which case both end up side by side in it.
  std::string_view totalA = "TotalCount", totalB;  // empty: no total
  std::string_view requestIdKey = "RequestId";     // empty: only the header carries it
  Filter filter = Filter::Region;
};

// Shared by rows whose tags are nested as Tags.Tag with the default Key and Value names.
constexpr TagShape kTagTag{"Tags", "Tag"};
// Shared by rows whose tags are a plain array under Tags.
constexpr TagShape kTagList{"Tags", {}};

// Designated initializers must follow the field order of DescribeOp, or the row does not compile.
// A field left out keeps its default, so a row that must not send a total, region or resource
// group has to clear the key with {}. For example, the rocketmq row gives {"data": {"list": [...],
// "totalCount": n}, "requestId": ...}, while the mongodb row gives {"DBInstances": [...],
// "TotalCount": n, "RequestId": ...} plus its page-independent defaults.
const DescribeOp kDescribeOps[] = {
    {.service = "cs",
     .action = "DescribeClustersV1",
     .version = "2015-12-15",
     .method = "GET",
     .path = "/api/v1/clusters",
     .sources = {"nbx_k8s"},
     .numberKey = "page_number",
     .sizeKey = "page_size",
     .listA = "clusters",
     .idKey = "cluster_id",
     .nameKey = "name",
     .regionKey = "region_id",
     .rgKey = "resource_group_id",
     .tags = {"tags", {}, "key", "value"},
     .totalA = "page_info",
     .totalB = "total_count",
     .requestIdKey = {},
     .filter = Filter::None},
    {.service = "kafka",
     .action = "GetInstanceList",
     .version = "2019-09-16",
     .sources = {"nbx_kafka"},
     .paging = Paging::All,
     .listA = "InstanceList",
     .listB = "InstanceVO",
     .idKey = "InstanceId",
     .nameKey = "Name",
     .tags = {"Tags", "TagVO"},
     .totalA = {}},
    {.service = "frostdb",
     .action = "DescribeDBClusters",
     .version = "2017-08-01",
     .sources = {"nbx_frostdb"},
     .listA = "Items",
     .listB = "DBCluster",
     .idKey = "DBClusterId",
     .nameKey = "DBClusterDescription",
     .tags = kTagTag,
     .totalA = "TotalRecordCount"},
    {.service = "vpc",
     .action = "DescribeCommonBandwidthPackages",
     .version = "2016-04-28",
     .sources = {"nbx_bandwidth_package"},
     .listA = "CommonBandwidthPackages",
     .listB = "CommonBandwidthPackage",
     .idKey = "BandwidthPackageId",
     .nameKey = "Name",
     .tags = kTagTag},
    {.service = "mongodb",
     .action = "DescribeDBInstancesOverview",
     .version = "2015-12-01",
     .sources = {"nbx_mongodb"},
     .listA = "DBInstances",
     .idKey = "DBInstanceId",
     .nameKey = "DBInstanceDescription",
     .tags = kTagList},
    {.service = "vpc",
     .action = "DescribeNatGateways",
     .version = "2016-04-28",
     .sources = {"nbx_nat_gateway"},
     .listA = "NatGateways",
     .listB = "NatGateway",
     .idKey = "NatGatewayId",
     .nameKey = "Name",
     .tags = {"Tags", "Tag", "TagKey", "TagValue"}},
    {.service = "qdb",
     .action = "DescribeDBInstances",
     .version = "2014-08-15",
     .sources = {"nbx_qdb_dashboard"},
     .listA = "Items",
     .listB = "DBInstance",
     .idKey = "DBInstanceId",
     .nameKey = "DBInstanceDescription",
     .totalA = "TotalRecordCount"},
    {.service = "memora",
     .action = "DescribeInstances",
     .version = "2015-01-01",
     .sources = {"nbx_memora", "nbx_cobalt"},
     .listA = "Instances",
     .listB = "MemoraInstance",
     .idKey = "InstanceId",
     .nameKey = "InstanceName",
     .tags = kTagTag},
    {.service = "lbq",
     .action = "DescribeLoadBalancers",
     .version = "2014-05-15",
     .sources = {"nbx_lbq_dashboard_instance", "nbx_lbq_dashboard"},
     .listA = "LoadBalancers",
     .listB = "LoadBalancer",
     .idKey = "LoadBalancerId",
     .nameKey = "LoadBalancerName",
     .tags = {"Tags", "Tag", "TagKey", "TagValue"}},
    // Listeners: the world's instances of this namespace carry LoadBalancerId,
    // ListenerProtocol, ListenerPort and Description as attributes.
    {.service = "lbq",
     .action = "DescribeLoadBalancerListeners",
     .version = "2014-05-15",
     .sources = {"nbx_lbq_dashboard_listener"},
     .paging = Paging::Token,
     .numberKey = "MaxResults",
     .sizeKey = "NextToken",
     .listA = "Listeners",
     .regionKey = {},
     .rgKey = {}},
    {.service = "vpc",
     .action = "DescribeEipAddresses",
     .version = "2016-04-28",
     .sources = {"nbx_vpc_eip"},
     .listA = "EipAddresses",
     .listB = "EipAddress",
     .idKey = "AllocationId",
     .nameKey = "Name",
     .tags = kTagTag},
    {.service = "rocketmq",
     .action = "ListInstances",
     .version = "2022-08-01",
     .method = "GET",
     .path = "/instances",
     .sources = {"nbx_rocketmq"},
     .numberKey = "pageNumber",
     .sizeKey = "pageSize",
     .listA = "data",
     .listB = "list",
     .idKey = "instanceId",
     .nameKey = "instanceName",
     .regionKey = "regionId",
     .rgKey = "resourceGroupId",
     .tags = {"tags", {}, "key", "value"},
     .totalA = "data",
     .totalB = "totalCount",
     .requestIdKey = "requestId"},
    {.service = "elasticsearch",
     .action = "ListInstance",
     .version = "2017-06-13",
     .method = "GET",
     .path = "/openapi/instances",
     .sources = {"nbx_elasticsearch"},
     .numberKey = "page",
     .sizeKey = "size",
     .listA = "Result",
     .idKey = "instanceId",
     .nameKey = "description",
     .regionKey = "regionId",
     .rgKey = "resourceGroupId",
     .totalA = "Headers",
     .totalB = "X-Total-Count"},
    {.service = "amqp",
     .action = "ListInstances",
     .version = "2019-12-12",
     .sources = {"nbx_amqp"},
     .paging = Paging::Token,
     .numberKey = "MaxResults",
     .sizeKey = "NextToken",
     .listA = "Data",
     .listB = "Instances",
     .idKey = "InstanceId",
     .nameKey = "InstanceName",
     .tags = kTagList,
     .totalA = {}},
    {.service = "vpc",
     .action = "DescribePhysicalConnections",
     .version = "2016-04-28",
     .sources = {"nbx_physical_connection"},
     .listA = "PhysicalConnectionSet",
     .listB = "PhysicalConnectionType",
     .idKey = "PhysicalConnectionId",
     .nameKey = "Name",
     .tags = {"Tags", "tags"}},
    {.service = "vpc",
     .action = "DescribeVirtualBorderRouters",
     .version = "2016-04-28",
     .sources = {"nbx_vgw"},
     .listA = "VirtualBorderRouterSet",
     .listB = "VirtualBorderRouterType",
     .idKey = "VgwId",
     .nameKey = "Name",
     .tags = {"Tags", "Tags"}},
    {.service = "gnw",
     .action = "DescribeGnws",
     .version = "2017-09-12",
     .sources = {"nbx_gnw"},
     .listA = "Gnws",
     .listB = "Gnw",
     .idKey = "GnwId",
     .nameKey = "Name",
     .regionKey = {},
     .rgKey = {},
     .filter = Filter::None},
    {.service = "gnw",
     .action = "ListTransitRouters",
     .version = "2017-09-12",
     .sources = {"nbx_gnw_tr"},
     .listA = "TransitRouters",
     .idKey = "TransitRouterId",
     .nameKey = "TransitRouterName",
     .rgKey = {},
     .filter = Filter::Gnw},
    {.service = "gnw",
     .action = "ListTransitRouterVpcAttachments",
     .version = "2017-09-12",
     .sources = {"nbx_gnw_vpc_attach"},
     .paging = Paging::Token,
     .numberKey = "MaxResults",
     .sizeKey = "NextToken",
     .listA = "TransitRouterAttachments",
     .idKey = "TransitRouterAttachmentId",
     .nameKey = "TransitRouterAttachmentName",
     .rgKey = {},
     .filter = Filter::GnwRegion},
    {.service = "gnw",
     .action = "ListTransitRouterVgwAttachments",
     .version = "2017-09-12",
     .sources = {"nbx_gnw_vgw_attach"},
     .paging = Paging::Token,
     .numberKey = "MaxResults",
     .sizeKey = "NextToken",
     .listA = "TransitRouterAttachments",
     .idKey = "TransitRouterAttachmentId",
     .nameKey = "TransitRouterAttachmentName",
     .rgKey = {},
     .filter = Filter::GnwRegion},
    {.service = "gnw",
     .action = "ListTransitRouterPeerAttachments",
     .version = "2017-09-12",
     .sources = {"nbx_gnw_peer_attach"},
     .paging = Paging::Token,
     .numberKey = "MaxResults",
     .sizeKey = "NextToken",
     .listA = "TransitRouterAttachments",
     .idKey = "TransitRouterAttachmentId",
     .nameKey = "TransitRouterAttachmentName",
     .rgKey = {},
     .filter = Filter::GnwRegion},
    {.service = "alb",
     .action = "ListLoadBalancers",
     .version = "2020-06-16",
     .sources = {"nbx_alb"},
     .paging = Paging::Token,
     .numberKey = "MaxResults",
     .sizeKey = "NextToken",
     .listA = "LoadBalancers",
     .idKey = "LoadBalancerId",
     .nameKey = "LoadBalancerName",
     .tags = kTagList},
    {.service = "nlb",
     .action = "ListLoadBalancers",
     .version = "2022-04-30",
     .sources = {"nbx_nlb"},
     .paging = Paging::Token,
     .numberKey = "MaxResults",
     .sizeKey = "NextToken",
     .listA = "LoadBalancers",
     .idKey = "LoadBalancerId",
     .nameKey = "LoadBalancerName",
     .tags = kTagList},
    {.service = "tarvel",
     .action = "GetTarvelInstanceList",
     .version = "2020-06-15",
     .sources = {"nbx_tarvel"},
     .listA = "InstanceList",
     .idKey = "InstanceId",
     .nameKey = "InstanceAlias",
     .tags = kTagList,
     .totalA = "Total"},
    // Edge instances carry their edge region as the attribute EdgxRegionId.
    {.service = "edgx",
     .action = "DescribeInstances",
     .version = "2017-11-10",
     .sources = {"nbx_edgx"},
     .listA = "Instances",
     .listB = "Instance",
     .idKey = "InstanceId",
     .nameKey = "InstanceName",
     .regionKey = {},
     .rgKey = {},
     .filter = Filter::None},
    // Nodes of an instance come as the attribute Nodes: [{Id: ...}].
    {.service = "shardq",
     .action = "DescribeDBInstances",
     .version = "2020-02-02",
     .sources = {"nbx_shardq"},
     .listA = "DBInstances",
     .idKey = "Id",
     .nameKey = "Description",
     .rgKey = {},
     .totalA = "TotalNumber"},
    {.service = "vpc",
     .action = "DescribeIpv6Gateways",
     .version = "2016-04-28",
     .sources = {"nbx_ipv6_gateway_fake"},
     .listA = "Ipv6Gateways",
     .listB = "Ipv6Gateway",
     .idKey = "Ipv6GatewayId",
     .nameKey = "Name",
     .tags = kTagTag},
    {.service = "vpc",
     .action = "DescribeIpv6Addresses",
     .version = "2016-04-28",
     .sources = {"nbx_ipv6_address_fake"},
     .listA = "Ipv6Addresses",
     .listB = "Ipv6Address",
     .idKey = "Ipv6AddressId",
     .nameKey = "Ipv6AddressName",
     .tags = kTagTag},
    {.service = "clickhouse",
     .action = "DescribeDBClusters",
     .version = "2019-11-11",
     .sources = {"nbx_clickhouse_community_compatible"},
     .listA = "DBClusters",
     .listB = "DBCluster",
     .idKey = "DBClusterId",
     .nameKey = "DBClusterDescription",
     .tags = kTagTag},
    {.service = "clickhouse",
     .action = "DescribeDBInstances",
     .version = "2023-05-22",
     .sources = {"nbx_clickhouse_enterprise_edition"},
     .listA = "Data",
     .listB = "DBInstances",
     .idKey = "DBInstanceId",
     .nameKey = "Description",
     .tags = kTagList,
     .totalA = "Data",
     .totalB = "TotalCount"},
    {.service = "emr",
     .action = "ListClusters",
     .version = "2021-03-20",
     .sources = {"nbx_emr"},
     .paging = Paging::Token,
     .numberKey = "MaxResults",
     .sizeKey = "NextToken",
     .listA = "Clusters",
     .idKey = "ClusterId",
     .nameKey = "ClusterName",
     .tags = kTagList},
    {.service = "nas",
     .action = "DescribeFileSystems",
     .version = "2017-06-26",
     .sources = {"nbx_nas"},
     .listA = "FileSystems",
     .listB = "FileSystem",
     .idKey = "FileSystemId",
     .nameKey = "Description",
     .tags = kTagTag},
    {.service = "vpc",
     .action = "DescribeVpnGateways",
     .version = "2016-04-28",
     .sources = {"nbx_vpn"},
     .listA = "VpnGateways",
     .listB = "VpnGateway",
     .idKey = "VpnGatewayId",
     .nameKey = "Name"},
};

// One region-list operation.
struct RegionListOp {
  // service does double duty: it registers the operation, and RegionList uses it to look up the
  // region list and to build endpoint names.
  std::string_view service, action, version;
  std::string_view method, path;
  // Same nesting rule as in DescribeOp: an empty listB means a plain array under listA.
  std::string_view listA, listB;
  // RegionList also compares this with "RegionId" to decide whether an entry gets a LocalName, so
  // changing the key changes more than one field.
  std::string_view idKey = "RegionId";
  std::string_view endpointKey = "RegionEndpoint";  // empty: none
  std::string_view requestIdKey = "RequestId";
  bool frostx = false;  // "SupportFrostx10"/"SupportFrostx20"
};

// Rows are positional, so a new field belongs at the end of RegionListOp; put in the middle, it
// would shift the values of the rows. An explicit {} differs from leaving a value out: alb stops
// after listB and keeps the default RegionEndpoint key, while rocketmq and shardq pass {} there
// and send no endpoint.
const RegionListOp kRegionListOps[] = {
    {"vpc", "DescribeRegions", "2016-04-28", {}, {}, "Regions", "Region"},
    {"qdb", "DescribeRegions", "2014-08-15", {}, {}, "Regions", "QDBRegion"},
    {"memora", "DescribeRegions", "2015-01-01", {}, {}, "RegionIds", "MemoraRegion"},
    {"lbq", "DescribeRegions", "2014-05-15", {}, {}, "Regions", "Region"},
    {"rocketmq",
     "ListRegions",
     "2022-08-01",
     "GET",
     "/regions",
     "data",
     {},
     "regionId",
     {},
     "requestId"},
    {"elasticsearch",
     "DescribeRegions",
     "2017-06-13",
     "GET",
     "/openapi/regions",
     "Result",
     {},
     "regionId",
     "regionEndpoint"},
    {"alb", "DescribeRegions", "2020-06-16", {}, {}, "Regions", {}},
    {"tarvel", "DescribeRegions", "2020-06-15", {}, {}, "Regions", {}},
    {"shardq",
     "DescribeRegions",
     "2020-02-02",
     {},
     {},
     "Regions",
     "Region",
     "RegionId",
     {},
     "RequestId",
     true},
    {"nlb", "DescribeRegions", "2022-04-30", {}, {}, "Regions", {}},
    {"nas", "DescribeRegions", "2017-06-26", {}, {}, "Regions", "Region"},
};

SimResponse BadParam(const CallContext& c, std::string_view message) {
  return ApiError(400, "InvalidParameter", message, c.request_id, c.host);
}

// The region a call asks about: the regional host's, else "RegionId" (clients sign every call
// with a "RegionId" of their own, so on a regional host the host decides).
std::string_view CallRegion(const CallContext& c) {
  // An empty result means no region was named; Describe then lets instances of every region
  // through its region test.
  return c.region.empty() ? Param(c.params, "RegionId") : c.region;
}

// Gives strings without their JSON quotes, so they compare directly with request parameters. Other
// types come as JSON text, such as 80 for the number 80, and a missing attribute gives an empty
// string.
std::string AttrText(const Instance& in, const char* key) {
  auto it = in.attributes.find(key);
  if (it == in.attributes.end()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Writes value at root[a], or at root[a][b] when b is given. The two-level form creates the outer
// object on first use and adds to it afterwards, so two calls with the same a and different b keep
// both values. The one-level form replaces whatever stood at a.
void Put(json& root, std::string_view a, std::string_view b, json value) {
  if (b.empty()) {
    root[std::string(a)] = std::move(value);
  } else {
    root[std::string(a)][std::string(b)] = std::move(value);
  }
}

// Builds the answer's object for one instance: first the common fields under the operation's key
// names, then tags, then attributes.
json Entry(const DescribeOp& op, const Instance& in) {
  json e = json::object();
  if (!op.idKey.empty()) e[std::string(op.idKey)] = in.id;
  if (!op.nameKey.empty()) e[std::string(op.nameKey)] = in.name;
  if (!op.regionKey.empty()) e[std::string(op.regionKey)] = in.region;
  if (!op.rgKey.empty()) e[std::string(op.rgKey)] = in.resource_group;
  if (!op.tags.first.empty()) {
    // Starts as an explicit array so that an instance without tags gives [] and not null.
    json tags = json::array();
    for (const auto& [k, v] : in.tags) {
      tags.push_back({{std::string(op.tags.key), k}, {std::string(op.tags.value), v}});
    }
    Put(e, op.tags.first, op.tags.second, std::move(tags));
  }
  // Attributes go last on purpose of precedence: one with the same name as a field above replaces
  // it, which lets the world data override a generated value or add product-specific fields.
  for (const auto& [k, v] : in.attributes.items()) e[k] = v;
  return e;
}

// Keeps "not given" and "not a number" apart: missing or empty text gives def, while text that
// does not parse gives nullopt, which the callers answer with a 400.
std::optional<int64_t> NumberParam(const CallContext& c, std::string_view key, int64_t def) {
  if (key.empty()) return def;
  const auto text = Param(c.params, std::string(key));
  if (text.empty()) return def;
  return ParseInt64(text);
}

// Runs one table row in four steps: collect the matching instances of all sources, work out the
// range [first, last) from the paging parameters, write the entries of that range, then add the
// total and request id. Bad paging values end the call with a 400 before any entry is built.
SimResponse Describe(const DescribeOp& op, const CallContext& c) {
  const std::string_view region = CallRegion(c);
  const std::string_view gnw = Param(c.params, "GnwId");
  // Holds pointers into the account's own instances, so filtering copies nothing; they are used
  // only within this call.
  std::vector<const Instance*> all;
  for (const auto source : op.sources) {
    if (source.empty()) continue;
    const Product* p = c.account.FindProduct(source);
    // An account without this product gets an ordinary empty list, not an error.
    if (p == nullptr) continue;
    for (const auto& in : p->instances) {
      const bool regionOk = region.empty() || in.region == region;
      // When the call gives no GnwId, this holds for just those instances that lack the attribute
      // or have it empty, since AttrText gives an empty string for them. A missing GnwId therefore
      // does not mean "all", unlike a missing region.
      const bool gnwOk = AttrText(in, "GnwId") == gnw;
      if (op.filter == Filter::Region && !regionOk) continue;
      if (op.filter == Filter::Gnw && !gnwOk) continue;
      if (op.filter == Filter::GnwRegion && !(gnwOk && regionOk)) continue;
      all.push_back(&in);
    }
  }

  // The range starts as the whole list, which is what Paging::All answers with.
  size_t first = 0, last = all.size();
  json root = json::object();
  if (op.paging == Paging::Page) {
    const auto page = NumberParam(c, op.numberKey, 1);
    auto size = NumberParam(c, op.sizeKey, op.defaultSize);
    // The upper bounds also keep the offset arithmetic below in range: at most about 2^31 pages
    // times 100000 entries is roughly 2.1e14, far within int64_t.
    if (!page || !size || *page < 0 || *size < 0 || *page > INT32_MAX || *size > 100000) {
      return BadParam(c, "The page number or page size is not valid.");
    }
    if (*size == 0) size = op.defaultSize;
    // Page numbers count from 1, and page 0 is treated as page 1; without this the offset would
    // turn negative and wrap in the cast to size_t.
    const int64_t p = std::max<int64_t>(*page, 1);
    // Clamping first makes a page past the end empty instead of out of bounds. With 25 matches and
    // size 10, page 3 gives [20, 25) and page 4 gives [25, 25), while the total stays 25.
    first = std::min<size_t>(static_cast<size_t>((p - 1) * *size), all.size());
    last = std::min(all.size(), first + static_cast<size_t>(*size));
  } else if (op.paging == Paging::Token) {
    auto max = NumberParam(c, op.numberKey, op.defaultSize);
    const auto token = Param(c.params, std::string(op.sizeKey));
    // No token means the first page. A token is the decimal offset that an earlier answer gave, so
    // it stays meaningful only while the filter and the world's instances stay the same.
    const auto offset = token.empty() ? std::optional<int64_t>(0) : ParseInt64(token);
    if (!max || *max < 0 || *max > 100000) return BadParam(c, "MaxResults is not valid.");
    // Checked apart from MaxResults because a bad token has an error code of its own.
    if (!offset || *offset < 0) {
      return ApiError(400, "InvalidNextToken", "The NextToken is not valid.", c.request_id, c.host);
    }
    if (*max == 0) max = op.defaultSize;
    // An offset past the end is accepted and gives an empty last page.
    first = std::min<size_t>(static_cast<size_t>(*offset), all.size());
    last = std::min(all.size(), first + static_cast<size_t>(*max));
    // An empty token tells the client to stop. With 25 matches and MaxResults 10, the answers
    // carry "10", "20" and then "", for the ranges [0, 10), [10, 20) and [20, 25).
    root["NextToken"] = last < all.size() ? std::to_string(last) : "";
    root["MaxResults"] = *max;
  }

  json list = json::array();
  // Entries are built for the requested page alone, in the order the instances were collected, so
  // consecutive pages neither overlap nor skip.
  for (size_t i = first; i < last; ++i) list.push_back(Entry(op, *all[i]));
  Put(root, op.listA, op.listB, std::move(list));
  // The total is the number of matches before paging, which clients need to work out how many
  // pages remain. Where totalA equals listA, as for rocketmq, Put adds it beside the list already
  // stored there.
  if (!op.totalA.empty()) Put(root, op.totalA, op.totalB, all.size());
  if (!op.requestIdKey.empty()) root[std::string(op.requestIdKey)] = c.request_id;
  // The replace handler swaps invalid UTF-8 for the replacement character; the default strict
  // handler would throw on such a byte in a name, tag or attribute.
  auto r = JsonAnswer(root.dump(-1, ' ', false, json::error_handler_t::replace), c.request_id);
  // Counts the entries in this answer, not all matches.
  r.items = last - first;
  return r;
}

// A service without a list of its own in the world gets the general regions. An own list that is
// present but empty is used as it is, giving no regions. The result refers into the world, so no
// copy is made.
const std::vector<std::string>& RegionsOf(const World& w, std::string_view service) {
  if (auto it = w.describe.region_lists.find(std::string(service));
      it != w.describe.region_lists.end()) {
    return it->second;
  }
  return w.regions;
}

// Builds one entry per region of the service, in the world's order and without paging, then wraps
// the list in the shape the row describes.
SimResponse RegionList(const RegionListOp& op, const CallContext& c) {
  json list = json::array();
  for (const auto& region : RegionsOf(c.world, op.service)) {
    json e = {{std::string(op.idKey), region}};
    if (!op.endpointKey.empty()) {
      // Joins service, region and the world's domain, so vpc in region r1 with domain d.test gives
      // vpc.r1.d.test.
      e[std::string(op.endpointKey)] = fmt::format("{}.{}.{}", op.service, region, c.world.domain);
    }
    if (op.idKey == "RegionId") e["LocalName"] = region;
    if (op.service == "rocketmq") e["regionName"] = region;
    if (op.frostx) {
      // The world lists the exceptions: a region found here reports false for SupportFrostx20, and
      // any other region reports true. SupportFrostx10 is true for all.
      const auto& no = c.world.describe.shardq_without_x20;
      e["SupportFrostx10"] = true;
      e["SupportFrostx20"] = std::find(no.begin(), no.end(), region) == no.end();
    }
    list.push_back(std::move(e));
  }
  json root = json::object();
  // Taken before the list is moved into root, because a moved-from json no longer holds the
  // entries.
  const size_t n = list.size();
  Put(root, op.listA, op.listB, std::move(list));
  root[std::string(op.requestIdKey)] = c.request_id;
  // This service wraps its answers in a status envelope, so the region list repeats the success
  // state in the body.
  if (op.service == "rocketmq") {
    root["success"] = true;
    root["httpStatusCode"] = 200;
  }
  auto r = JsonAnswer(root.dump(-1, ' ', false, json::error_handler_t::replace), c.request_id);
  r.items = n;
  return r;
}

// Lists the carriers of one edge region. A missing region is a 400, but a region the world has no
// carriers for gives an empty list with the usual success answer.
SimResponse RegionIsps(const CallContext& c) {
  const auto region = Param(c.params, "EdgxRegionId");
  if (region.empty()) return BadParam(c, "EdgxRegionId is mandatory for this action.");
  json isps = json::array();
  if (auto it = c.world.describe.edgx_isps.find(std::string(region));
      it != c.world.describe.edgx_isps.end()) {
    for (size_t i = 0; i < it->second.size(); ++i) {
      // Codes come from the position, starting at isp1, so they are unique within a region only:
      // reordering the world's list gives a carrier a different code, and isp1 may be another
      // carrier elsewhere.
      isps.push_back({{"Code", fmt::format("isp{}", i + 1)}, {"Name", it->second[i]}});
    }
  }
  json root = {{"RequestId", c.request_id}, {"Isps", isps}};
  auto r = JsonAnswer(root.dump(-1, ' ', false, json::error_handler_t::replace), c.request_id);
  r.items = isps.size();
  return r;
}

// The account's buckets by name after "marker", at most "max-keys" (default 100) per page.
SimResponse ListBuckets(const CallContext& c) {
  const auto marker = Param(c.params, "marker");
  const auto maxText = Param(c.params, "max-keys");
  const auto max = maxText.empty() ? std::optional<int64_t>(100) : ParseInt64(maxText);
  // Unlike the page sizes in Describe, 0 is refused here. The lower bound of 1 also guarantees
  // that a truncated page has a last bucket to take NextMarker from.
  if (!max || *max < 1 || *max > 1000) {
    return BvsError(400, "InvalidArgument", "max-keys must lie from 1 to 1000.", c.request_id,
                    c.host);
  }
  std::vector<const Bucket*> buckets;
  for (const auto& b : c.account.buckets) {
    // The comparison is strict, so the bucket named by the marker is not sent again when a client
    // passes NextMarker back.
    if (b.name > marker) buckets.push_back(&b);
  }
  // Sorting must come before the cut below: the page has to hold the smallest remaining names, or
  // later pages, which start after the marker, would miss buckets.
  std::sort(buckets.begin(), buckets.end(),
            [](const Bucket* a, const Bucket* b) { return a->name < b->name; });
  // Decided before the resize, since afterwards the size can no longer show that more buckets
  // follow. With buckets a, b, c and max-keys 2, the page is a, b with NextMarker b, and the next
  // call gives c.
  const bool truncated = buckets.size() > static_cast<size_t>(*max);
  if (truncated) buckets.resize(static_cast<size_t>(*max));

  // Reads buckets.back(), so it relies on the list already being cut to the page. Names, locations
  // and the marker are escaped because they may hold characters that would break the XML.
  std::string xml = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult><Prefix></Prefix>"
      "<Marker>{}</Marker><MaxKeys>{}</MaxKeys><IsTruncated>{}</IsTruncated>"
      "<NextMarker>{}</NextMarker><Owner><ID>{}</ID><DisplayName>{}</DisplayName></Owner>"
      "<Buckets>",
      tools::EscapeMarkup(marker), *max, truncated ? "true" : "false",
      truncated ? tools::EscapeMarkup(buckets.back()->name) : "", c.account.user_id,
      c.account.user_id);
  for (const auto* b : buckets) {
    xml += fmt::format(
        "<Bucket><Name>{}</Name><Location>{}</Location><CreationDate>2023-01-01T00:00:00.000Z"
        "</CreationDate><StorageClass>Standard</StorageClass></Bucket>",
        tools::EscapeMarkup(b->name), tools::EscapeMarkup(b->location));
  }
  xml += "</Buckets></ListAllMyBucketsResult>";
  SimResponse r;
  r.status = 200;
  r.content_type = "application/xml";
  r.body = std::move(xml);
  r.headers.emplace_back("X-Bvs-Request-Id", std::string(c.request_id));
  r.items = buckets.size();
  return r;
}

// Builds the registration record for either style. An empty path makes an RPC operation known by
// action and version; otherwise method and path are set and version is left at its default.
Operation Make(std::string_view service, std::string_view action, std::string_view version,
               std::string_view method, std::string_view path, OperationHandler h) {
  Operation op;
  op.service = std::string(service);
  op.action = std::string(action);
  if (path.empty()) {
    op.version = std::string(version);
  } else {
    op.method = std::string(method);
    op.path = std::string(path);
  }
  op.handler = std::move(h);
  return op;
}

}  // namespace

// Names each service of the two tables once, however many operations it has. A table row for a new
// service needs its name added here as well.
std::vector<std::string_view> DescribeServiceNames() {
  return {"cs",   "kafka",    "frostdb",       "vpc",        "mongodb", "qdb", "memora",
          "lbq",  "rocketmq", "elasticsearch", "amqp",       "gnw",     "alb", "tarvel",
          "edgx", "shardq",   "nlb",           "clickhouse", "emr",     "nas"};
}

void RegisterDescribeOperations(Simulator& sim) {
  // The handlers capture op by reference, which holds because the tables have static storage and
  // outlive any simulator call. Looping over a local copy of a table would leave the references
  // dangling.
  for (const auto& op : kDescribeOps) {
    sim.AddOperation(Make(op.service, op.action, op.version, op.method, op.path,
                          [&op](const CallContext& c) { return Describe(op, c); }));
  }
  for (const auto& op : kRegionListOps) {
    sim.AddOperation(Make(op.service, op.action, op.version, op.method, op.path,
                          [&op](const CallContext& c) { return RegionList(op, c); }));
  }
  // These two fit neither table: one needs a mandatory parameter and the other answers in XML with
  // marker paging.
  sim.AddOperation(Make("edgx", "DescribeRegionIsps", "2017-11-10", {}, {}, RegionIsps));
  sim.AddOperation(Make("bvs", "ListBuckets", {}, "GET", "/", ListBuckets));
}

}  // namespace obv::cloudsim
