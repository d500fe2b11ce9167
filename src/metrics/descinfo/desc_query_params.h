// The describe query tables: per namespace, the describe call (`descQueryParams`) and the
// region-list call (`regionQueryParams`). The keys of descQueryParams are also the namespaces
// whose series get description labels. Endpoints are named by the service's host word and
// resolved with the cloud settings at run time (see query_params.h). Header-only constant data;
// safe from any task.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace obv::descinfo {

// Host words of the services the describe calls go to.
namespace svc {
// These are bare host words without domain or region. They view string literals, which live as
// long as the program, so the tables can keep them without copying.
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

// Where a call goes.
enum class EndpointKind {
  None,              // empty: the region map gives the endpoint
  Central,           // <service>.<domain>
  RegionalTemplate,  // <service>.{regionid}.<domain>: the region is filled in per fetch
  Home,              // <service>.<home region>.<domain>
};

// Pairs a service word with the rule for completing it. A default one has kind None and leaves the
// endpoint to the region map. It stores a view, so the text given must outlive it.
struct EndpointRef {
  EndpointKind kind = EndpointKind::None;
  std::string_view service;
};

// One row of descQueryParams; pagesize -1 marks a namespace that only groups others.
struct DescQueryRow {
  // Configuration name of the namespace and the lookup key, compared exactly and with case.
  std::string_view ns;
  // Signed so that -1 can mark a grouping namespace; test for it before using the value as a size.
  int64_t pagesize = 0;
  // API version as the service spells it, kept as text. It is empty where the row names no call.
  std::string_view apiver;
  // Name of the API action. It is unique only together with the service: DescribeInstances and
  // ListInstances occur for several namespaces.
  std::string_view apiname;
  // Which host gets the call. Rows with kNoEndpoint rely on the region map.
  EndpointRef domain;
};

inline constexpr EndpointRef kNoEndpoint{};
// For hosts shared by all regions: Central("vpc") stands for vpc.<domain>.
inline constexpr EndpointRef Central(std::string_view s) { return {EndpointKind::Central, s}; }
// For calls made region by region: Template("shardq") stands for shardq.{regionid}.<domain>, and
// the placeholder must be filled before the host is used.
inline constexpr EndpointRef Template(std::string_view s) {
  return {EndpointKind::RegionalTemplate, s};
}
// For a call sent to one regional host before other regions are known: Home("nlb") stands for
// nlb.<home region>.<domain>.
inline constexpr EndpointRef Home(std::string_view s) { return {EndpointKind::Home, s}; }

// The size is written out, so adding a row means raising it: too many rows fail to compile, while
// too few compile and leave blank rows at the end. Keep names unique, since a lookup returns the
// first match. A group such as nbx_clickhouse has its calls in the rows of its editions.
// nbx_bvs_dashboard names no call either but has page size 200, so an empty apiname alone does not
// mark a group.
inline constexpr std::array<DescQueryRow, 38> kDescQueryParams{{
    {"nbx_k8s", 100, "2015-12-15", "DescribeClustersV1", Central(svc::kCs)},
    {"nbx_kafka", 0, "2019-09-16", "GetInstanceList", kNoEndpoint},
    {"nbx_frostdb", 50, "2017-08-01", "DescribeDBClusters", kNoEndpoint},
    {"nbx_bandwidth_package", 50, "2016-04-28", "DescribeCommonBandwidthPackages", kNoEndpoint},
    {"nbx_mongodb", 50, "2015-12-01", "DescribeDBInstancesOverview", kNoEndpoint},
    {"nbx_nat_gateway", 50, "2016-04-28", "DescribeNatGateways", kNoEndpoint},
    {"nbx_qdb_dashboard", 100, "2014-08-15", "DescribeDBInstances", kNoEndpoint},
    {"nbx_memora", 50, "2015-01-01", "DescribeInstances", kNoEndpoint},
    {"nbx_lbq_dashboard", -1, "", "", kNoEndpoint},
    {"nbx_lbq_dashboard_instance", 100, "2014-05-15", "DescribeLoadBalancers", kNoEndpoint},
    {"nbx_lbq_dashboard_listener", 100, "2014-05-15", "DescribeLoadBalancerListeners", kNoEndpoint},
    {"nbx_vpc_eip", 100, "2016-04-28", "DescribeEipAddresses", kNoEndpoint},
    {"nbx_rocketmq", 200, "2022-08-01", "ListInstances", Template(svc::kRocketmq)},
    {"nbx_elasticsearch", 100, "2017-06-13", "ListInstance", kNoEndpoint},
    {"nbx_amqp", 100, "2019-12-12", "ListInstances", kNoEndpoint},
    {"nbx_bvs_dashboard", 200, "", "", kNoEndpoint},
    {"nbx_physical_connection", 50, "2016-04-28", "DescribePhysicalConnections", kNoEndpoint},
    {"nbx_vgw", 50, "2016-04-28", "DescribeVirtualBorderRouters", kNoEndpoint},
    {"nbx_gnw", 50, "2017-09-12", "DescribeGnws", Central(svc::kGnw)},
    {"nbx_gnw_tr", 50, "2017-09-12", "ListTransitRouters", Central(svc::kGnw)},
    {"nbx_gnw_vpc_attach", 50, "2017-09-12", "ListTransitRouterVpcAttachments", Central(svc::kGnw)},
    {"nbx_gnw_vgw_attach", 50, "2017-09-12", "ListTransitRouterVgwAttachments", Central(svc::kGnw)},
    {"nbx_gnw_peer_attach", 50, "2017-09-12", "ListTransitRouterPeerAttachments",
     Central(svc::kGnw)},
    {"nbx_alb", 100, "2020-06-16", "ListLoadBalancers", kNoEndpoint},
    {"nbx_tarvel", 100, "2020-06-15", "GetTarvelInstanceList", kNoEndpoint},
    {"nbx_edgx", 100, "2017-11-10", "DescribeInstances", Central(svc::kEdgx)},
    {"nbx_shardq", 100, "2020-02-02", "DescribeDBInstances", Template(svc::kShardq)},
    {"nbx_nlb", 100, "2022-04-30", "ListLoadBalancers", kNoEndpoint},
    {"nbx_cobalt", 1, "2000-01-01", "DescribeInstances", kNoEndpoint},
    {"nbx_ipv6_bandwidth", -1, "", "", kNoEndpoint},
    {"nbx_ipv6_gateway_fake", 50, "2016-04-28", "DescribeIpv6Gateways", kNoEndpoint},
    {"nbx_ipv6_address_fake", 50, "2016-04-28", "DescribeIpv6Addresses", kNoEndpoint},
    {"nbx_clickhouse", -1, "", "", kNoEndpoint},
    {"nbx_clickhouse_community_compatible", 100, "2019-11-11", "DescribeDBClusters", kNoEndpoint},
    {"nbx_clickhouse_enterprise_edition", 100, "2023-05-22", "DescribeDBInstances", kNoEndpoint},
    {"nbx_emr", 100, "2021-03-20", "ListClusters", kNoEndpoint},
    {"nbx_nas", 100, "2017-06-26", "DescribeFileSystems", kNoEndpoint},
    {"nbx_vpn", 50, "2016-04-28", "DescribeVpnGateways", kNoEndpoint},
}};

// The region-list call of a namespace.
inline constexpr std::array<DescQueryRow, 16> kRegionQueryParams{{
    {"nbx_bandwidth_package", 0, "2016-04-28", "DescribeRegions", Central(svc::kVpc)},
    {"nbx_nat_gateway", 0, "2016-04-28", "DescribeRegions", Central(svc::kVpc)},
    {"nbx_qdb_dashboard", 0, "2014-08-15", "DescribeRegions", Central(svc::kQdb)},
    {"nbx_memora", 0, "2015-01-01", "DescribeRegions", Central(svc::kMemora)},
    {"nbx_lbq_dashboard", 0, "2014-05-15", "DescribeRegions", Central(svc::kLbq)},
    {"nbx_vpc_eip", 0, "2016-04-28", "DescribeRegions", Central(svc::kVpc)},
    {"nbx_rocketmq", 0, "2022-08-01", "ListRegions", Home(svc::kRocketmq)},
    {"nbx_elasticsearch", 0, "2017-06-13", "DescribeRegions", Home(svc::kElasticsearch)},
    {"nbx_physical_connection", 0, "2016-04-28", "DescribeRegions", Central(svc::kVpc)},
    {"nbx_alb", 0, "2020-06-16", "DescribeRegions", Home(svc::kAlb)},
    {"nbx_tarvel", 0, "2020-06-15", "DescribeRegions", Home(svc::kTarvel)},
    {"nbx_shardq", 0, "2020-02-02", "DescribeRegions", Home(svc::kShardq)},
    {"nbx_nlb", 0, "2022-04-30", "DescribeRegions", Home(svc::kNlb)},
    {"nbx_ipv6_bandwidth", 0, "2016-04-28", "DescribeRegions", Central(svc::kVpc)},
    {"nbx_nas", 100, "2017-06-26", "DescribeRegions", Home(svc::kNas)},
    {"nbx_vpn", 0, "2016-04-28", "DescribeRegions", Central(svc::kVpc)},
}};

// Scans the table in order and returns a pointer to the first row whose name matches, or nullptr.
// N is deduced, so tables of different lengths share the code. The pointer refers into the table
// passed in, so that must not be a temporary; the two tables here last for the whole program.
template <size_t N>
constexpr const DescQueryRow* FindRow(const std::array<DescQueryRow, N>& table,
                                      std::string_view ns) {
  // Iterating by reference matters: the address of a by-value copy would dangle after the return.
  for (const auto& row : table) {
    if (row.ns == ns) return &row;
  }
  return nullptr;
}

// The describe row of a namespace, or nullptr when the namespace is not described.
constexpr const DescQueryRow* FindDescQueryRow(std::string_view ns) {
  // Grouping rows are found like others, so a non-null result does not promise a call to make:
  // nbx_clickhouse returns a row with pagesize -1 and no apiname.
  return FindRow(kDescQueryParams, ns);
}
// A null result is ordinary even for a described namespace, so callers must check: nbx_kafka has a
// describe row but no region-list row.
constexpr const DescQueryRow* FindRegionQueryRow(std::string_view ns) {
  return FindRow(kRegionQueryParams, ns);
}

// True for the keys of descQueryParams.
constexpr bool IsDescQueryNamespace(std::string_view ns) { return FindDescQueryRow(ns) != nullptr; }

}  // namespace obv::descinfo
