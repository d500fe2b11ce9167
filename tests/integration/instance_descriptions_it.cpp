// Instance descriptions end to end: a simulated cloud with three regions and at least one
// instance of every described namespace; after the first metadata refresh the exporter's series
// in a real Prometheus carry the name labels ("desc", "ins_name", "rocketmq_name", "eip_name"),
// "regionId" and the extra labels of every namespace.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/cloudsim.h"
#include "support/process.h"
#include "support/prometheus.h"

namespace obv::it {
namespace {

using namespace std::chrono_literals;
using Labels = std::map<std::string, std::string>;

constexpr const char* kUser = "4000000001";

const char* kWorld = R"(
domain: nimbex.example
regions: [rg-central-1, rg-east-1, rg-west-1]
descriptions:
  edgx_isps: {zz-harbor-1: [multi-line, other]}
accounts:
  - user_id: "4000000001"
    keys: [{access_key: ITDESCKEY0000001, access_secret: it-desc-secret-0001}]
    resource_groups: [{id: rg-web, name: web}]
    buckets: [{name: b-logs, location: bvs-rg-west-1}]
    products:
      nbx_k8s:
        instances: [{id: c-k8s-1, region: rg-east-1, name: k8s-one, dimensions: {cluster: c-k8s-1}}]
      nbx_kafka:
        instances: [{id: kfk-1, region: rg-west-1, name: kafka-one}]
      nbx_frostdb:
        instances:
          - {id: pc-fro-1, region: rg-east-1, name: frost-one,
             dimensions: {clusterId: pc-fro-1, nodeId: pi-fro-1},
             attributes: {DBNodes: {DBNode: [{DBNodeId: pi-fro-1, DBNodeRole: Writer}]}}}
      nbx_bandwidth_package:
        instances: [{id: cbw-1, region: rg-west-1, name: cbw-one}]
      nbx_mongodb:
        instances: [{id: dds-1, region: rg-east-1, name: mongo-one}]
      nbx_nat_gateway:
        instances: [{id: ngw-1, region: rg-central-1, name: nat-one}]
      nbx_qdb_dashboard:
        instances: [{id: rm-qdb-1, region: rg-east-1, name: qdb-one}]
      nbx_memora:
        instances:
          - {id: r-mem-1, region: rg-west-1, name: mem-one, resource_group: rg-web,
             tags: {env: prod}}
      nbx_cobalt:
        instances: [{id: r-cob-1, region: rg-east-1, name: cobalt-one}]
      nbx_lbq_dashboard:
        instances:
          - {id: lb-1, region: rg-east-1, name: lb-one, dimensions: {protocol: tcp, port: "80"}}
      nbx_lbq_dashboard_listener:
        instances:
          - {id: lb-1-tcp-80, region: rg-east-1,
             attributes: {LoadBalancerId: lb-1, ListenerProtocol: tcp, ListenerPort: 80,
                          Description: web-listener}}
      nbx_vpc_eip:
        instances:
          - {id: eip-1, region: rg-west-1, name: eip-one,
             attributes: {IpAddress: 203.0.113.7, InstanceId: i-bound, InstanceType: EcsInstance}}
      nbx_rocketmq:
        instances: [{id: mq-1, region: rg-east-1, name: mq-one}]
      nbx_elasticsearch:
        instances: [{id: es-1, region: rg-west-1, name: es-one}]
      nbx_amqp:
        instances:
          - {id: amqp-1, region: rg-east-1, name: amqp-one, dimensions: {regionId: rg-east-1}}
      nbx_bvs_dashboard:
        instances: [{id: b-logs, dimensions: {BucketName: b-logs}}]
      nbx_physical_connection:
        instances:
          - {id: pc-phy-1, region: rg-east-1, name: phy-one}
          - {id: vgw-1, region: rg-east-1}
      nbx_vgw:
        instances: [{id: vgw-1, region: rg-east-1, name: vgw-one}]
      nbx_gnw:
        instances:
          - {id: gnw-1, name: gnw-one,
             dimensions: {gnwId: gnw-1, trInstanceId: tr-1, attachmentId: at-1,
                          vgwInstanceId: vgw-1}}
      nbx_gnw_tr:
        instances: [{id: tr-1, region: rg-east-1, name: tr-one, attributes: {GnwId: gnw-1}}]
      nbx_gnw_vpc_attach:
        instances: [{id: at-1, region: rg-east-1, name: att-one, attributes: {GnwId: gnw-1}}]
      nbx_alb:
        instances: [{id: alb-1, region: rg-west-1, name: alb-one}]
      nbx_tarvel:
        instances: [{id: tv-1, region: rg-east-1, name: tarvel-one}]
      nbx_edgx:
        instances:
          - {id: e-1, name: edge-one, attributes: {EdgxRegionId: xa-caa-cmcc}}
          - {id: e-2, name: edge-two, attributes: {EdgxRegionId: zz-harbor-1}}
      nbx_shardq:
        instances:
          # One series for the instance and one for its node.
          - {id: s-1, region: rg-east-1, name: shard-one, attributes: {Nodes: [{Id: s-1-n1}]},
             dimensions: {instanceId: [s-1, s-1-n1]}}
      nbx_nlb:
        instances: [{id: nlb-1, region: rg-east-1, name: nlb-one}]
      nbx_ipv6_bandwidth:
        instances: [{id: ipv6-1, region: rg-west-1}]
      nbx_ipv6_gateway_fake:
        instances: [{id: ipv6gw-1, region: rg-west-1, name: gw-one}]
      nbx_ipv6_address_fake:
        instances:
          - {id: ipv6-1, region: rg-west-1, name: addr-one,
             attributes: {Ipv6GatewayId: ipv6gw-1, AssociatedInstanceId: i-7,
                          AssociatedInstanceType: EcsInstance}}
      nbx_clickhouse:
        instances: [{id: cc-1, region: rg-east-1}, {id: ee-1, region: rg-central-1}]
      nbx_clickhouse_community_compatible:
        instances: [{id: cc-1, region: rg-east-1, name: cc-one}]
      nbx_clickhouse_enterprise_edition:
        instances: [{id: ee-1, region: rg-central-1, name: ee-one}]
      nbx_emr:
        instances: [{id: emr-1, region: rg-west-1, name: emr-one}]
      nbx_nas:
        instances:
          - {id: nas-1, region: rg-east-1, name: nas-one,
             attributes: {StorageType: Performance, FileSystemType: standard, ProtocolType: NFS}}
      nbx_vpn:
        instances:
          - {id: vpn-1, region: rg-west-1, name: vpn-one,
             attributes: {VpcId: vpc-1, Description: main-vpn, VpnType: Normal}}
namespaces:
)";

// Metric dimensions of the namespaces whose series are not keyed by "instanceId" alone.
const std::map<std::string, std::string> kDimensions = {
    {"nbx_k8s", "[userId, cluster]"},
    {"nbx_frostdb", "[userId, clusterId, nodeId]"},
    {"nbx_lbq_dashboard", "[userId, instanceId, protocol, port]"},
    {"nbx_amqp", "[userId, instanceId, regionId]"},
    {"nbx_bvs_dashboard", "[userId, BucketName]"},
    {"nbx_gnw", "[userId, gnwId, trInstanceId, attachmentId, vgwInstanceId]"},
};

const std::vector<std::string> kProducts = {"nbx_k8s",
                                            "nbx_kafka",
                                            "nbx_frostdb",
                                            "nbx_bandwidth_package",
                                            "nbx_mongodb",
                                            "nbx_nat_gateway",
                                            "nbx_qdb_dashboard",
                                            "nbx_memora",
                                            "nbx_cobalt",
                                            "nbx_lbq_dashboard",
                                            "nbx_vpc_eip",
                                            "nbx_rocketmq",
                                            "nbx_elasticsearch",
                                            "nbx_amqp",
                                            "nbx_bvs_dashboard",
                                            "nbx_physical_connection",
                                            "nbx_gnw",
                                            "nbx_alb",
                                            "nbx_tarvel",
                                            "nbx_edgx",
                                            "nbx_shardq",
                                            "nbx_nlb",
                                            "nbx_ipv6_bandwidth",
                                            "nbx_clickhouse",
                                            "nbx_emr",
                                            "nbx_nas",
                                            "nbx_vpn"};

// The deployment profile of this cloud: built-in region tables and skip sets in its regions.
const char* kProfile = R"(
default_region: rg-central-1
export_hosts:
  - {name: public, export: export.monitor.nimbex.example, api: monitor.nimbex.example}
values:
  home_region: rg-central-1
  shardq_skip_region: rg-fin-9
  rocketmq_skip_region: rg-internet
lists:
  vpc_family_skip_regions: [rg-pop-9]
  desc_skip_regions: [rg-retired-9]
  tarvel_skip_regions: [rg-fin-9]
tables:
  desc_regions_nbx_kafka: {rg-west-1: regional, rg-east-1: regional}
  desc_regions_nbx_amqp: {rg-east-1: regional, rg-west-1: regional}
  desc_regions_nbx_emr: {rg-west-1: regional, rg-central-1: central}
  desc_regions_nbx_mongodb: {rg-east-1: regional, rg-central-1: central}
  desc_regions_nbx_frostdb: {rg-east-1: central, rg-west-1: regional}
  desc_regions_nbx_clickhouse: {rg-east-1: regional, rg-central-1: central}
)";

std::string WorldText() {
  std::string out = kWorld;
  for (const auto& ns : kProducts) {
    auto dims = kDimensions.find(ns);
    out += fmt::format(
        "  {}:\n    metrics: [{{name: Usage, periods: [5], statistics: [Average]{}}}]\n", ns,
        dims == kDimensions.end() ? "" : ", dimensions: " + dims->second);
  }
  return out;
}

class InstanceDescriptions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("world.yml", WorldText());
    dir.Write("profile.yml", kProfile);
    sim = std::make_unique<CloudSim>(dir, dir.File("world.yml"));
    prom = std::make_unique<Prometheus>(dir);
    std::string products;
    for (const auto& ns : kProducts) {
      products += fmt::format(
          "  - namespace: {}\n    metric_info: [{{metric_list: [Usage], statistics: [Average], "
          "period: \"5\"}}]\n",
          ns);
    }
    dir.Write("run/configs/product.yml", fmt::format(R"(
serverconf:
  service_endpoint: export.monitor.nimbex.example
  port: {}
  log_dir: logs
  log_dest: 2
remote_prom: {{endpoint: "{}"}}
credential: {{user_id: "{}", access_key: ITDESCKEY0000001, access_secret: it-desc-secret-0001}}
products:
{}cloud: {{domain: nimbex.example, scheme: http, connect_to: "{}", profile: "{}"}}
)",
                                                     FreePort(), prom->WriteUrl(), kUser, products,
                                                     sim->ConnectTo(), dir.File("profile.yml")));
  }

  // The labels of the series that match `selector` (without braces).
  std::optional<Labels> SeriesWith(const std::string& selector) {
    const auto series = prom->Series(fmt::format("{{{},userId=\"{}\"}}", selector, kUser));
    if (!series.is_array() || series.empty()) return std::nullopt;
    Labels out;
    for (const auto& [k, v] : series[0].items()) out[k] = v.get<std::string>();
    return out;
  }

  ScratchDir dir;
  std::unique_ptr<CloudSim> sim;
  std::unique_ptr<Prometheus> prom;
  std::unique_ptr<Process> exporter;
};

struct Want {
  std::string what;      // namespace and instance, for messages
  std::string selector;  // finds the series
  Labels labels;
  std::vector<std::string> absent;
};

std::vector<Want> Wants() {
  auto byId = [](const std::string& id) { return fmt::format("instanceId=\"{}\"", id); };
  return {
      {"k8s", "cluster=\"c-k8s-1\"", {{"ins_name", "k8s-one"}, {"regionId", "rg-east-1"}}, {}},
      {"kafka", byId("kfk-1"), {{"ins_name", "kafka-one"}, {"regionId", "rg-west-1"}}, {}},
      {"frostdb",
       "clusterId=\"pc-fro-1\"",
       {{"desc", "frost-one"}, {"regionId", "rg-east-1"}, {"role", "Writer"}},
       {"ins_name"}},
      {"bandwidth", byId("cbw-1"), {{"ins_name", "cbw-one"}, {"regionId", "rg-west-1"}}, {}},
      {"mongodb", byId("dds-1"), {{"desc", "mongo-one"}, {"regionId", "rg-east-1"}}, {}},
      {"nat", byId("ngw-1"), {{"ins_name", "nat-one"}, {"regionId", "rg-central-1"}}, {}},
      {"qdb", byId("rm-qdb-1"), {{"desc", "qdb-one"}, {"regionId", "rg-east-1"}}, {}},
      {"memora",
       byId("r-mem-1"),
       {{"desc", "mem-one"},
        {"regionId", "rg-west-1"},
        {"rmgroup_id", "rg-web"},
        {"rmgroup_name", "web"},
        {"tag_env", "prod"}},
       {}},
      {"cobalt", byId("r-cob-1"), {{"ins_name", "cobalt-one"}, {"regionId", "rg-east-1"}}, {}},
      {"lbq",
       byId("lb-1"),
       {{"desc", "lb-one"}, {"regionId", "rg-east-1"}, {"listen_name", "web-listener"}},
       {}},
      {"eip",
       byId("eip-1"),
       {{"eip_name", "eip-one"},
        {"regionId", "rg-west-1"},
        {"eip_ip", "203.0.113.7"},
        {"eip_asso_id", "i-bound"},
        {"eip_asso_type", "EcsInstance"}},
       {"ins_name"}},
      {"rocketmq", byId("mq-1"), {{"rocketmq_name", "mq-one"}, {"regionId", "rg-east-1"}}, {}},
      {"elasticsearch", byId("es-1"), {{"ins_name", "es-one"}, {"regionId", "rg-west-1"}}, {}},
      {"amqp", byId("amqp-1"), {{"ins_name", "amqp-one"}, {"regionId", "rg-east-1"}}, {}},
      {"bucket",
       "BucketName=\"b-logs\"",
       {{"regionId", "rg-west-1"}},
       {"ins_name", "desc", "region"}},
      {"physical connection",
       byId("pc-phy-1"),
       {{"ins_name", "phy-one"}, {"regionId", "rg-east-1"}},
       {}},
      {"border router", byId("vgw-1"), {{"ins_name", "vgw-one"}, {"regionId", "rg-east-1"}}, {}},
      {"gnw",
       "gnwId=\"gnw-1\"",
       {{"ins_name", "gnw-one"},
        {"tr_name", "tr-one"},
        {"tr_region", "rg-east-1"},
        {"attachment_name", "att-one"},
        {"vgw_name", "vgw-one"},
        {"vgw_region", "rg-east-1"}},
       {"regionId"}},
      {"alb", byId("alb-1"), {{"ins_name", "alb-one"}, {"regionId", "rg-west-1"}}, {}},
      {"tarvel", byId("tv-1"), {{"ins_name", "tarvel-one"}, {"regionId", "rg-east-1"}}, {}},
      {"edge, table",
       byId("e-1"),
       {{"ins_name", "edge-one"}, {"city", "xa-caa"}, {"isp", "移动"}},
       {"regionId"}},
      {"edge, api",
       byId("e-2"),
       {{"ins_name", "edge-two"}, {"city", "zz-harbor"}, {"isp", "multi-line"}},
       {"regionId"}},
      {"shardq", byId("s-1"), {{"ins_name", "shard-one"}, {"regionId", "rg-east-1"}}, {}},
      {"shardq node", byId("s-1-n1"), {{"ins_name", "shard-one"}, {"regionId", "rg-east-1"}}, {}},
      {"nlb", byId("nlb-1"), {{"ins_name", "nlb-one"}, {"regionId", "rg-east-1"}}, {}},
      {"ipv6",
       byId("ipv6-1"),
       {{"ins_name", "addr-one"},
        {"regionId", "rg-west-1"},
        {"assoGatewayId", "ipv6gw-1"},
        {"assoGatewayName", "gw-one"},
        {"assoInstanceId", "i-7"},
        {"assoInstanceType", "EcsInstance"}},
       {}},
      {"clickhouse community",
       byId("cc-1"),
       {{"ins_name", "cc-one"}, {"regionId", "rg-east-1"}},
       {}},
      {"clickhouse enterprise",
       byId("ee-1"),
       {{"ins_name", "ee-one"}, {"regionId", "rg-central-1"}},
       {}},
      {"emr", byId("emr-1"), {{"ins_name", "emr-one"}, {"regionId", "rg-west-1"}}, {}},
      {"nas",
       byId("nas-1"),
       {{"ins_name", "nas-one"},
        {"regionId", "rg-east-1"},
        {"StorageType", "Performance"},
        {"FileSystemType", "standard"},
        {"ProtocolType", "NFS"}},
       {}},
      {"vpn",
       byId("vpn-1"),
       {{"ins_name", "vpn-one"},
        {"regionId", "rg-west-1"},
        {"VpcId", "vpc-1"},
        {"Description", "main-vpn"},
        {"VpnType", "Normal"}},
       {}},
  };
}

// True when every wanted label is there with its value and no unwanted one is.
bool Complete(const Labels& got, const Want& w) {
  for (const auto& [k, v] : w.labels) {
    auto it = got.find(k);
    if (it == got.end() || it->second != v) return false;
  }
  return true;
}

TEST_F(InstanceDescriptions, EveryNamespacesSeriesCarryItsDescription) {
  exporter = LaunchExporter(dir);

  const auto wants = Wants();
  std::map<std::string, Labels> found;
  WaitUntil(
      [&] {
        for (const auto& w : wants) {
          if (found.contains(w.what) && Complete(found[w.what], w)) continue;
          if (auto labels = SeriesWith(w.selector)) found[w.what] = *labels;
        }
        for (const auto& w : wants) {
          if (!found.contains(w.what) || !Complete(found[w.what], w)) return false;
        }
        return true;
      },
      120s);

  for (const auto& w : wants) {
    SCOPED_TRACE(w.what);
    auto it = found.find(w.what);
    if (it == found.end()) {
      ADD_FAILURE() << "no series for " << w.selector;
      continue;
    }
    for (const auto& [k, v] : w.labels) {
      auto label = it->second.find(k);
      if (label == it->second.end()) {
        ADD_FAILURE() << "no label " << k;
      } else {
        EXPECT_EQ(label->second, v) << k;
      }
    }
    for (const auto& k : w.absent) EXPECT_FALSE(it->second.contains(k)) << k;
  }
  if (HasFailure()) {
    ADD_FAILURE() << ReadWholeFile(dir.File("run/exporter.out")).substr(0, 4000);
  }

  exporter->Signal(SIGTERM);
  EXPECT_EQ(exporter->Wait(60s), 0);

  // Every describe call went to a host and operation of the cloud, signed right.
  const auto stats = sim->Stats();
  EXPECT_EQ(stats["unrouted"]["requests"].get<int>(), 0);
  const auto& ops = stats["operations"];
  for (const auto& [op, c] : ops.items()) {
    EXPECT_EQ(c.value("signature_failures", 0), 0) << op;
    EXPECT_EQ(c.value("errors", 0), 0) << op;
  }
  EXPECT_GE(ops["edgx:DescribeRegionIsps"]["requests"].get<int>(), 1);
  EXPECT_GE(ops["bvs:ListBuckets"]["requests"].get<int>(), 1);
}

}  // namespace
}  // namespace obv::it
