#include "metrics/obvmetrics/described_namespaces.h"

#include <unordered_set>

namespace obv::obvmetrics {

bool IsDescribedNamespace(std::string_view ns) {
  static const std::unordered_set<std::string_view> kNamespaces = {
      "nbx_k8s",
      "nbx_kafka",
      "nbx_frostdb",
      "nbx_bandwidth_package",
      "nbx_mongodb",
      "nbx_nat_gateway",
      "nbx_qdb_dashboard",
      "nbx_memora",
      "nbx_lbq_dashboard",
      "nbx_lbq_dashboard_instance",
      "nbx_lbq_dashboard_listener",
      "nbx_vpc_eip",
      "nbx_rocketmq",
      "nbx_elasticsearch",
      "nbx_amqp",
      "nbx_bvs_dashboard",
      "nbx_physical_connection",
      "nbx_vgw",
      "nbx_gnw",
      "nbx_gnw_tr",
      "nbx_gnw_vpc_attach",
      "nbx_gnw_vgw_attach",
      "nbx_gnw_peer_attach",
      "nbx_alb",
      "nbx_tarvel",
      "nbx_edgx",
      "nbx_shardq",
      "nbx_nlb",
      "nbx_cobalt",
      "nbx_ipv6_bandwidth",
      "nbx_ipv6_gateway_fake",
      "nbx_ipv6_address_fake",
      "nbx_clickhouse",
      "nbx_clickhouse_community_compatible",
      "nbx_clickhouse_enterprise_edition",
      "nbx_emr",
      "nbx_nas",
      "nbx_vpn",
  };
  return kNamespaces.contains(ns);
}

}  // namespace obv::obvmetrics
