// The description writers of every namespace against small answers: item keys, regions,
// descriptions, extra labels, resource-group records, tags and returned tokens.
#include "metrics/descinfo/writers.h"

#include <gtest/gtest.h>

#include "desc_test_support.h"
#include "metrics/cache/info_cache.h"
#include "support/account_state.h"
#include "support/test_app.h"

namespace obv::descinfo {
namespace {

using testing::Json;

// One description expected in gCacheDescInfo after a writer has run. Each field is compared
// exactly, so an item that must have no region, description or labels says so with an empty value.
struct Item {
  // The key is the full cache key and can differ from the id in the answer: i-1 fetched for region
  // r is stored as i-1_r, and the tcp listener on port 80 of lb-1 as lb-1_tcp_80. Depending on the
  // namespace, the region comes from the answer (ra), from the fetch (rf) or stays empty. A
  // listener whose Description is empty is described by protocol and port, tcp_80.
  std::string key, region, desc;
  // Compared as a whole map, so a label with an empty value is not the same as a missing label.
  // The address ipv6-2 must carry all four asso labels, three of them empty, while edgx_e-2 must
  // carry none.
  std::map<std::string, std::string> extra;
  std::string rmgName;  // group name on the item; empty: none
};

// One answer of one namespace and the traces its writer must leave in the description, group and
// tag stores. The lists name what has to be present; an entry that is not listed is not looked
// for, so an empty list checks nothing.
struct WriterCase {
  std::string_view ns;
  std::string body;
  // Handed to the writer as the region of the fetch. It is no general fallback: rm-2 has no
  // RegionId in its answer and still expects an empty region, while alb-1 expects rf although its
  // answer names a region. The two rows that leave this empty take the region from the answer.
  std::string fetchRegion;
  // One answer element can give several items: s-1 with two nodes yields three, and the nodes take
  // over the region and description of their instance.
  std::vector<Item> items;
  std::vector<std::string> rmIds;  // plain ids with a resource-group record
  std::map<std::string, std::vector<std::string>> tagKeys;  // plain id -> kept tag keys
  // What the writer must return for the next page. A token in the answer is not enough: nbx_alb
  // passes n2 on, but nbx_gnw_peer_attach must return an empty string although its answer has a
  // NextToken.
  std::string token;
};

// The rows run in this order against the same stores, so their item keys must stay distinct, or
// one row could satisfy the checks of another. Some elements are there to be filtered out: the tag
// keys nbx:owner and kxq.cluster are dropped while own and nbx stay, and of the three nodes of
// pc-1 only pi-a gets a role label, since pi- has nothing after the prefix and x-b lacks it.
std::vector<WriterCase> Cases() {
  return {
      {"nbx_qdb_dashboard",
       R"({"Items":{"DBInstance":[{"DBInstanceId":"rm-1","RegionId":"ra","DBInstanceDescription":"d","ResourceGroupId":"g1"},{"DBInstanceId":"rm-2","ResourceGroupId":"unknown"}]}})",
       "rf",
       {{"rm-1", "ra", "d", {}, "web"}, {"rm-2", "", "", {}, ""}},
       {"rm-1"},
       {},
       ""},
      {"nbx_memora",
       R"({"Instances":{"MemoraInstance":[{"InstanceId":"m-1","RegionId":"ra","InstanceName":"n","Tags":{"Tag":[{"Key":"nbx:owner","Value":"1"},{"Key":"kxq.cluster","Value":"2"},{"Key":"env","Value":"p"},{"Key":"own","Value":"x"},{"Key":"nbx","Value":"short"}]}}]}})",
       "rf",
       {{"m-1", "ra", "n", {}, ""}},
       {},
       {{"m-1", {"env", "own", "nbx"}}},
       ""},
      {"nbx_lbq_dashboard_instance",
       R"({"LoadBalancers":{"LoadBalancer":[{"LoadBalancerId":"lb-1","RegionId":"ra","LoadBalancerName":"l","ResourceGroupId":"g1","Tags":{"Tag":[{"TagKey":"k","TagValue":"v"}]}}]}})",
       "rf",
       {{"lb-1", "ra", "l", {}, "web"}},
       {"lb-1"},
       {{"lb-1", {"k"}}},
       ""},
      {"nbx_lbq_dashboard_listener",
       R"({"NextToken":"t2","Listeners":[{"LoadBalancerId":"lb-1","ListenerProtocol":"tcp","ListenerPort":80,"Description":""},{"LoadBalancerId":"lb-1","ListenerProtocol":"http","ListenerPort":8080,"Description":"web"}]})",
       "rf",
       {{"lb-1_tcp_80", "rf", "tcp_80", {}, ""}, {"lb-1_http_8080", "rf", "web", {}, ""}},
       {},
       {},
       "t2"},
      {"nbx_mongodb",
       R"({"DBInstances":[{"DBInstanceId":"dds-1","RegionId":"ra","DBInstanceDescription":"mg","ResourceGroupId":"g1","Tags":[{"Key":"a","Value":"b"}]}]})",
       "rf",
       {{"dds-1", "ra", "mg", {}, "web"}},
       {"dds-1"},
       {},
       ""},
      {"nbx_frostdb",
       R"({"Items":{"DBCluster":[{"DBClusterId":"pc-1","RegionId":"ra","DBClusterDescription":"f","DBNodes":{"DBNode":[{"DBNodeId":"pi-a","DBNodeRole":"Writer"},{"DBNodeId":"pi-","DBNodeRole":"Reader"},{"DBNodeId":"x-b","DBNodeRole":"Reader"}]},"Tags":{"Tag":[{"Key":"env","Value":"p"}]}}]}})",
       "rf",
       {{"pc-1", "ra", "f", {{"pi-a:role", "Writer"}}, ""}},
       {},
       {{"pc-1", {"env"}}},
       ""},
      {"nbx_shardq",
       R"({"DBInstances":[{"Id":"s-1","RegionId":"ra","Description":"sd","Nodes":[{"Id":"s-1-n1"},{"Id":"s-1-n2"}]}]})",
       "rf",
       {{"s-1", "ra", "sd", {}, ""},
        {"s-1-n1", "ra", "sd", {}, ""},
        {"s-1-n2", "ra", "sd", {}, ""}},
       {},
       {},
       ""},
      {"nbx_bandwidth_package",
       R"({"CommonBandwidthPackages":{"CommonBandwidthPackage":[{"BandwidthPackageId":"cbw-1","RegionId":"ra","Name":"c","Tags":{"Tag":[{"Key":"k","Value":"v"}]}}]}})",
       "rf",
       {{"cbw-1", "ra", "c", {}, ""}},
       {},
       {{"cbw-1", {"k"}}},
       ""},
      {"nbx_nat_gateway",
       R"({"NatGateways":{"NatGateway":[{"NatGatewayId":"ngw-1","RegionId":"ra","Name":"g","ResourceGroupId":"g1","Tags":{"Tag":[{"TagKey":"k","TagValue":"v"}]}}]}})",
       "rf",
       {{"ngw-1", "ra", "g", {}, "web"}},
       {"ngw-1"},
       {{"ngw-1", {"k"}}},
       ""},
      {"nbx_k8s",
       R"({"clusters":[{"cluster_id":"c-1","region_id":"ra","name":"k","resource_group_id":"g1","tags":[{"key":"team","value":"x"}]}]})",
       "",
       {{"c-1", "ra", "k", {}, "web"}},
       {"c-1"},
       {{"c-1", {"team"}}},
       ""},
      {"nbx_kafka",
       R"({"InstanceList":{"InstanceVO":[{"InstanceId":"kfk-1","RegionId":"ra","Name":"kn","Tags":{"TagVO":[{"Key":"k","Value":"v"}]}}]}})",
       "rf",
       {{"kfk-1", "ra", "kn", {}, ""}},
       {},
       {{"kfk-1", {"k"}}},
       ""},
      {"nbx_vpc_eip",
       R"({"EipAddresses":{"EipAddress":[{"AllocationId":"eip-1","RegionId":"ra","Name":"e","IpAddress":"1.2.3.4","InstanceId":"i-9","InstanceType":"EcsInstance"}]}})",
       "rf",
       {{"eip-1",
         "ra",
         "e",
         {{"eip_ip", "1.2.3.4"}, {"eip_asso_id", "i-9"}, {"eip_asso_type", "EcsInstance"}},
         ""}},
       {},
       {},
       ""},
      {"nbx_rocketmq",
       R"({"data":{"list":[{"instanceId":"rmq-1","regionId":"ignored","instanceName":"q","resourceGroupId":"g1","tags":[{"key":"k","value":"v"}]}]}})",
       "rf",
       {{"rmq-1", "rf", "q", {}, "web"}},
       {"rmq-1"},
       {{"rmq-1", {"k"}}},
       ""},
      {"nbx_elasticsearch",
       R"({"Result":[{"instanceId":"es-1","description":"es","resourceGroupId":"g1"}]})",
       "rf",
       {{"es-1", "rf", "es", {}, "web"}},
       {"es-1"},
       {},
       ""},
      {"nbx_amqp",
       R"({"NextToken":"nt","Data":{"Instances":[{"InstanceId":"i-1","InstanceName":"q","ResourceGroupId":"g1","Tags":[{"Key":"k","Value":"v"}]}]}})",
       "r",
       {{"i-1_r", "r", "q", {}, "web"}},
       {"i-1"},
       {{"i-1", {"k"}}},
       "nt"},
      {"nbx_physical_connection",
       R"({"PhysicalConnectionSet":{"PhysicalConnectionType":[{"PhysicalConnectionId":"pc-7","Name":"p","ResourceGroupId":"g1","Tags":{"tags":[{"Key":"k","Value":"v"}]}}]}})",
       "rf",
       {{"physicalconn_pc-7", "rf", "p", {}, "web"}},
       {"pc-7"},
       {{"pc-7", {"k"}}},
       ""},
      {"nbx_vgw",
       R"({"VirtualBorderRouterSet":{"VirtualBorderRouterType":[{"VgwId":"vgw-1","Name":"b","Tags":{"Tags":[{"Key":"k","Value":"v"}]}}]}})",
       "rf",
       {{"vgw-1", "rf", "b", {}, ""}},
       {},
       {{"vgw-1", {"k"}}},
       ""},
      {"nbx_gnw",
       R"({"Gnws":{"Gnw":[{"GnwId":"g-1","Name":"gn","RegionId":"x"}]}})",
       "rf",
       {{"g-1", "", "gn", {}, ""}},
       {},
       {},
       ""},
      {"nbx_gnw_tr",
       R"({"TransitRouters":[{"TransitRouterId":"tr-1","RegionId":"ra","TransitRouterName":"t"},{"TransitRouterId":"","TransitRouterName":"skipped"}]})",
       "",
       {{"tr-1", "ra", "t", {}, ""}},
       {},
       {},
       ""},
      {"nbx_gnw_peer_attach",
       R"({"NextToken":"ignored","TransitRouterAttachments":[{"TransitRouterAttachmentId":"at-1","TransitRouterAttachmentName":"a"},{"TransitRouterAttachmentName":"skipped"}]})",
       "rf",
       {{"at-1", "", "a", {}, ""}},
       {},
       {},
       ""},
      {"nbx_alb",
       R"({"NextToken":"n2","LoadBalancers":[{"LoadBalancerId":"alb-1","RegionId":"ignored","LoadBalancerName":"a","ResourceGroupId":"g1","Tags":[{"Key":"k","Value":"v"}]}]})",
       "rf",
       {{"alb-1", "rf", "a", {}, "web"}},
       {"alb-1"},
       {{"alb-1", {"k"}}},
       "n2"},
      {"nbx_nlb",
       R"({"NextToken":"","LoadBalancers":[{"LoadBalancerId":"nlb-1","RegionId":"ra","LoadBalancerName":"n"}]})",
       "rf",
       {{"nlb-1", "ra", "n", {}, ""}},
       {},
       {},
       ""},
      {"nbx_tarvel",
       R"({"InstanceList":[{"InstanceId":"t-1","RegionId":"ra","InstanceAlias":"ta","Tags":[{"Key":"k","Value":"v"}]}]})",
       "rf",
       {{"t-1", "ra", "ta", {}, ""}},
       {},
       {{"t-1", {"k"}}},
       ""},
      {"nbx_edgx",
       R"({"Instances":{"Instance":[{"InstanceId":"e-1","InstanceName":"en","EdgxRegionId":"xa-known-telecom"},{"InstanceId":"e-2","InstanceName":"e2","EdgxRegionId":"xz-gone-9"}]}})",
       "rf",
       {{"edgx_e-1", "", "en", {{"city", "xa-known"}, {"isp", "T"}}, ""},
        {"edgx_e-2", "", "e2", {}, ""}},
       {},
       {},
       ""},
      {"nbx_clickhouse_enterprise_edition",
       R"({"Data":{"DBInstances":[{"DBInstanceId":"ee-1","RegionId":"ra","Description":"ee","ResourceGroupId":"g1","Tags":[{"Key":"k","Value":"v"}]}]}})",
       "rf",
       {{"ee-1", "ra", "ee", {}, "web"}},
       {"ee-1"},
       {{"ee-1", {"k"}}},
       ""},
      {"nbx_clickhouse_community_compatible",
       R"({"DBClusters":{"DBCluster":[{"DBClusterId":"cc-1","RegionId":"ra","DBClusterDescription":"cc","Tags":{"Tag":[{"Key":"k","Value":"v"}]}}]}})",
       "rf",
       {{"cc-1", "ra", "cc", {}, ""}},
       {},
       {{"cc-1", {"k"}}},
       ""},
      {"nbx_emr",
       R"({"NextToken":"more","Clusters":[{"ClusterId":"emr-1","ClusterName":"em","Tags":[{"Key":"k","Value":"v"}]}]})",
       "rf",
       {{"emr-1", "rf", "em", {}, ""}},
       {},
       {{"emr-1", {"k"}}},
       "more"},
      {"nbx_nas",
       R"({"FileSystems":{"FileSystem":[{"FileSystemId":"nas-1","RegionId":"ra","Description":"fs","StorageType":"Performance","FileSystemType":"standard","ProtocolType":"NFS"}]}})",
       "rf",
       {{"nas-1",
         "ra",
         "fs",
         {{"StorageType", "Performance"}, {"FileSystemType", "standard"}, {"ProtocolType", "NFS"}},
         ""}},
       {},
       {},
       ""},
      {"nbx_vpn",
       R"({"VpnGateways":{"VpnGateway":[{"VpnGatewayId":"vpn-1","RegionId":"ignored","Name":"v","VpcId":"vpc-1","Description":"d","VpnType":"Normal"}]}})",
       "rf",
       {{"vpn-1",
         "rf",
         "v",
         {{"VpcId", "vpc-1"}, {"Description", "d"}, {"VpnType", "Normal"}},
         ""}},
       {},
       {},
       ""},
      // Gateways before addresses: the address names its gateway from the table.
      {"nbx_ipv6_gateway_fake",
       R"({"Ipv6Gateways":{"Ipv6Gateway":[{"Ipv6GatewayId":"ipv6gw-1","RegionId":"ra","Name":"gw","Tags":{"Tag":[{"Key":"k","Value":"v"}]}}]}})",
       "rf",
       {{"ipv6gw-1", "ra", "gw", {}, ""}},
       {},
       {{"ipv6gw-1", {"k"}}},
       ""},
      {"nbx_ipv6_address_fake",
       R"({"Ipv6Addresses":{"Ipv6Address":[{"Ipv6AddressId":"ipv6-1","Ipv6AddressName":"a1","Ipv6GatewayId":"ipv6gw-1","AssociatedInstanceId":"i-1","AssociatedInstanceType":"Ecs"},{"Ipv6AddressId":"ipv6-2","Ipv6GatewayId":"ipv6gw-none"}]}})",
       "rf",
       {{"ipv6-1",
         "rf",
         "a1",
         {{"assoGatewayId", "ipv6gw-1"},
          {"assoGatewayName", "gw"},
          {"assoInstanceId", "i-1"},
          {"assoInstanceType", "Ecs"}},
         ""},
        {"ipv6-2",
         "rf",
         "",
         {{"assoGatewayId", "ipv6gw-none"},
          {"assoGatewayName", ""},
          {"assoInstanceId", ""},
          {"assoInstanceType", ""}},
         ""}},
       {},
       {},
       ""},
  };
}

// State shared by the tests of the writers: the lookup tables for carriers and groups are filled
// in advance, and each outgoing call gets the same canned answer, so nothing depends on a network.
struct WriterFixture {
  WriterFixture() {
    // Splits the edge region of e-1 into the labels city xa-known and isp T. The region of e-2,
    // xz-gone-9, is left out on purpose of this table, which sends the writer to the transport.
    d.carriers["xa-known-telecom"] = {"xa-known", "T"};
    // The only known group. An item with g1 gets the name web; rm-2 names the group "unknown",
    // which is not found here, and ends up with neither group id nor group name.
    d.groups["g1"] = {"g1", "web"};
    // The edge-node API knows no carrier: unknown edge regions get no labels.
    testing::Route(transport, [](const testing::Call&) { return Json(R"({"Isps":[]})"); });
  }
  obv::testing::TestApp t;
  std::shared_ptr<obv::testing::AccountState> mc = testing::NewContext();
  obv::testing::FakeTransport transport;
  // Must stay below the three members its initializer uses: C++ constructs members in declaration
  // order and destroys them in reverse, so moving it up would hand it objects that do not exist
  // yet.
  testing::DescEnv d{t, *mc, transport};
};

// One fixture serves all rows, so the stores keep filling up from row to row. The address row
// depends on this, because it reads the gateway name gw that the row before it stored.
TEST(WritersTest, EveryNamespaceWritesItsItemsByItsDescriptor) {
  WriterFixture f;
  for (const auto& c : Cases()) {
    // Adds the namespace to each failure message, since the failing line is the same for all rows.
    SCOPED_TRACE(std::string(c.ns));
    // The same name selects the record here and the writer below. The two must agree, because the
    // writer receives the record only through a general pointer and relies on its shape.
    auto rec = descinfoItemFactory(c.ns);
    // An empty optional means the body was decoded. A failed ASSERT leaves the whole test, so the
    // rows after a broken one are not run.
    ASSERT_EQ(rec->Decode(c.body), std::nullopt);
    // Whole seconds, the unit of QueryTime. It is read again for each row and before the write, so
    // it follows the test clock if an earlier row moved it.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(f.t.clock().Now().time_since_epoch())
            .count();
    const std::string token = writeDescInfoItem(f.d.walk(), c.fetchRegion, c.ns, rec.get());
    EXPECT_EQ(token, c.token);
    for (const auto& want : c.items) {
      // Looked up by the expected key, so a wrong prefix or suffix shows up as a missing item.
      auto got = f.mc->stores.gCacheDescInfo.Load(want.key);
      ASSERT_NE(got, nullptr) << want.key;
      // The item repeats its full cache key, prefix or suffix included: edgx_e-1 and not e-1.
      EXPECT_EQ(got->InstanceID, want.key);
      EXPECT_EQ(got->RegionID, want.region) << want.key;
      EXPECT_EQ(got->Desc, want.desc) << want.key;
      EXPECT_EQ(got->Extra, want.extra) << want.key;
      EXPECT_EQ(got->RMGName, want.rmgName) << want.key;
      // The id is stored only together with a resolved name. For rm-2 the answer says "unknown",
      // yet the item must hold an empty id. Comparing with g1 works because no row uses another
      // known group.
      EXPECT_EQ(got->RMGID, want.rmgName.empty() ? "" : "g1") << want.key;
      EXPECT_EQ(got->QueryTime, now);
    }
    for (const auto& id : c.rmIds) {
      // Group records are keyed by the plain id, in contrast to the items: the item i-1_r has its
      // group record under i-1.
      auto rm = f.mc->stores.gCacheRMInfo.Load(id);
      ASSERT_NE(rm, nullptr) << id;
      EXPECT_EQ(rm->ResourceGroupID, "g1");
      EXPECT_EQ(rm->ResourceGroupName, "web");
      EXPECT_EQ(rm->InstanceID, id);
    }
    for (const auto& [id, keys] : c.tagKeys) {
      auto tags = f.mc->stores.gCacheTagInfo.Load(id);
      ASSERT_NE(tags, nullptr) << id;
      std::vector<std::string> got;
      for (const auto& t : tags->Tags) got.push_back(t.TKey);
      // Compares vectors, so the kept tags must also stay in the order of the answer: env, own,
      // nbx for m-1.
      EXPECT_EQ(got, keys) << id;
    }
  }
  // Nothing keyed by the prefixed or suffixed key leaks into the group and tag stores.
  EXPECT_EQ(f.mc->stores.gCacheRMInfo.Load("i-1_r"), nullptr);
  // The tags of this connection are stored under pc-7, as its row has already checked.
  EXPECT_EQ(f.mc->stores.gCacheTagInfo.Load("physicalconn_pc-7"), nullptr);
  // The edge region unknown to the table was asked three times.
  EXPECT_EQ(testing::CallsOf(f.transport, "DescribeRegionIsps").size(), 3u);
}

// Both conditions come in a single call: a namespace the writer does not support and a null
// record.
TEST(WritersTest, UnknownNamespaceOrMissingRecordIsReported) {
  WriterFixture f;
  auto rec = descinfoItemFactory("nbx_memora");
  // The call must return an empty token, which a caller reads as no further page, and must not
  // touch the null record.
  EXPECT_EQ(writeDescInfoItem(f.d.walk(), "r", "nbx_vmk_dashboard", nullptr), "");
  EXPECT_TRUE(f.t.Logged("writeDescInfoItem not support:nbx_vmk_dashboard"));
}

// An answer with an empty instance list is valid: it decodes, and writing it must leave earlier
// data of the account alone.
TEST(WritersTest, AnswerWithoutInstancesStillWritesAnEmptyTagTable) {
  WriterFixture f;
  // An earlier tag record of the account stays: an empty table stores nothing.
  f.mc->stores.gCacheTagInfo.Store("m-old", cache::TagInfoItem{1, "m-old", {{"a", "b"}}});
  auto rec = descinfoItemFactory("nbx_memora");
  ASSERT_EQ(rec->Decode(R"({"Instances":{"MemoraInstance":[]}})"), std::nullopt);
  writeDescInfoItem(f.d.walk(), "r", "nbx_memora", rec.get());
  // No instance in the answer, so no description is made up for it.
  EXPECT_EQ(f.mc->stores.gCacheDescInfo.Size(), 0u);
  // The one record left is m-old. A writer that replaced the tag store with its own empty table
  // would bring this to zero.
  EXPECT_EQ(f.mc->stores.gCacheTagInfo.Size(), 1u);
}

}  // namespace
}  // namespace obv::descinfo
