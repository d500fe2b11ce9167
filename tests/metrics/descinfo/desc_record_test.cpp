// Decoding of every namespace's describe answer: instance list, id, name, region, total and
// request id, with the answer's keys in other letter cases than the descriptor's.
#include "metrics/descinfo/desc_record.h"

#include <gtest/gtest.h>

#include "utils/namespace/catalogue.h"

namespace obv::descinfo {
namespace {

// One describe answer and what its record must give back. The expectations are plain values: what
// an answer lacks is written as the default the record keeps, an empty string or zero.
struct DecodeCase {
  std::string_view ns;
  std::string body;
  // Empty for nbx_k8s although its body has a RequestId: the record of that namespace does not
  // read it from the body.
  std::string requestId;
  // Where the total is read depends on the namespace. nbx_clickhouse_enterprise_edition takes the
  // 4 inside Data and not the outer 99, nbx_elasticsearch takes X-Total-Count from the Headers
  // object in the body. nbx_kafka and nbx_amqp have no total in the answer, so it is the number of
  // entries, 2 and 1 here; nbx_gnw_vgw_attach also lacks one but stays at 0 with one entry.
  int64_t total;
  // Compared as a list, so order and length count. A listener entry has no id of its own after
  // decoding: it is kept with an empty one, though the answer names its load balancer.
  std::vector<std::string> ids;  // entry ids in answer order
  // Empty when the first entry has no name, as for nbx_gnw_vgw_attach, or when there is no entry,
  // as for nbx_gnw_peer_attach.
  std::string firstName;
};

// One row for each namespace that has a record, 33 in number. The factory test below looks its
// namespaces up here, so a new record type needs a row here and a higher count there. The nesting
// differs between rows and must be followed: a list may sit directly under its key, as in nbx_alb,
// one object deeper, as in nbx_memora, or under Data, as in nbx_amqp.
std::vector<DecodeCase> Cases() {
  return {
      {"nbx_lbq_dashboard_instance",
       R"({"requestid":"r1","totalcount":7,"loadbalancers":{"loadbalancer":[{"loadbalancerid":"lb-1","LoadBalancerName":"n1"}]}})",
       "r1",
       7,
       {"lb-1"},
       "n1"},
      {"nbx_lbq_dashboard_listener",
       R"({"RequestId":"r2","TotalCount":3,"NEXTTOKEN":"t","listeners":[{"LoadBalancerId":"lb-1","ListenerPort":80}]})",
       "r2",
       3,
       {""},
       ""},
      {"nbx_alb",
       R"({"RequestId":"r3","TotalCount":2,"LoadBalancers":[{"LoadBalancerId":"a1","LoadBalancerName":"x"},{"LoadBalancerId":"a2"}]})",
       "r3",
       2,
       {"a1", "a2"},
       "x"},
      {"nbx_nlb",
       R"({"requestId":"r4","totalCount":1,"loadBalancers":[{"loadBalancerId":"n1","loadBalancerName":"y"}]})",
       "r4",
       1,
       {"n1"},
       "y"},
      {"nbx_qdb_dashboard",
       R"({"RequestId":"r5","TotalRecordCount":9,"Items":{"DBInstance":[{"DBInstanceId":"q1","DBInstanceDescription":"d"}]}})",
       "r5",
       9,
       {"q1"},
       "d"},
      {"nbx_memora",
       R"({"RequestId":"r6","TotalCount":1,"Instances":{"MemoraInstance":[{"InstanceId":"m1","InstanceName":"mn"}]}})",
       "r6",
       1,
       {"m1"},
       "mn"},
      {"nbx_mongodb",
       R"({"RequestId":"r7","TotalCount":1,"DBInstances":[{"DBInstanceId":"dds-1","DBInstanceDescription":"mg"}]})",
       "r7",
       1,
       {"dds-1"},
       "mg"},
      {"nbx_frostdb",
       R"({"RequestId":"r8","totalrecordcount":4,"items":{"dbcluster":[{"dbclusterid":"pc-1","DBClusterDescription":"f"}]}})",
       "r8",
       4,
       {"pc-1"},
       "f"},
      {"nbx_shardq",
       R"({"RequestId":"r9","TotalNumber":5,"DBInstances":[{"Id":"s1","Description":"sd"}]})",
       "r9",
       5,
       {"s1"},
       "sd"},
      {"nbx_bandwidth_package",
       R"({"RequestId":"r10","TotalCount":1,"CommonBandwidthPackages":{"CommonBandwidthPackage":[{"BandwidthPackageId":"cbw-1","Name":"c"}]}})",
       "r10",
       1,
       {"cbw-1"},
       "c"},
      {"nbx_nat_gateway",
       R"({"RequestId":"r11","TotalCount":1,"NatGateways":{"NatGateway":[{"NatGatewayId":"ngw-1","Name":"g"}]}})",
       "r11",
       1,
       {"ngw-1"},
       "g"},
      {"nbx_vpc_eip",
       R"({"RequestId":"r12","TotalCount":1,"EipAddresses":{"EipAddress":[{"AllocationId":"eip-1","Name":"e"}]}})",
       "r12",
       1,
       {"eip-1"},
       "e"},
      {"nbx_vpn",
       R"({"RequestID":"r13","TotalCount":1,"VpnGateways":{"VpnGateway":[{"VpnGatewayId":"vpn-1","Name":"v"}]}})",
       "r13",
       1,
       {"vpn-1"},
       "v"},
      {"nbx_k8s",
       R"({"RequestId":"ignored","page_info":{"total_count":6},"clusters":[{"cluster_id":"c1","name":"k"}]})",
       "",
       6,
       {"c1"},
       "k"},
      {"nbx_kafka",
       R"({"RequestId":"r15","InstanceList":{"InstanceVO":[{"InstanceId":"k1","Name":"kn"},{"InstanceId":"k2"}]}})",
       "r15",
       2,
       {"k1", "k2"},
       "kn"},
      {"nbx_amqp",
       R"({"RequestId":"r16","Data":{"Instances":[{"InstanceId":"amqp-1","InstanceName":"q"}]}})",
       "r16",
       1,
       {"amqp-1"},
       "q"},
      {"nbx_rocketmq",
       R"({"requestId":"r17","data":{"totalCount":8,"list":[{"instanceId":"rmq-1","instanceName":"rq"}]}})",
       "r17",
       8,
       {"rmq-1"},
       "rq"},
      {"nbx_elasticsearch",
       R"({"RequestId":"r18","Headers":{"X-Total-Count":3},"Result":[{"instanceId":"es-1","description":"es"}]})",
       "r18",
       3,
       {"es-1"},
       "es"},
      {"nbx_tarvel",
       R"({"RequestId":"r19","Total":2,"InstanceList":[{"InstanceId":"t1","InstanceAlias":"ta"}]})",
       "r19",
       2,
       {"t1"},
       "ta"},
      {"nbx_edgx",
       R"({"RequestId":"r20","TotalCount":1,"Instances":{"Instance":[{"InstanceId":"e1","InstanceName":"en","EdgxRegionId":"xa-b-c"}]}})",
       "r20",
       1,
       {"e1"},
       "en"},
      {"nbx_physical_connection",
       R"({"RequestId":"r21","TotalCount":1,"PhysicalConnectionSet":{"PhysicalConnectionType":[{"PhysicalConnectionId":"pc-9","Name":"p"}]}})",
       "r21",
       1,
       {"pc-9"},
       "p"},
      {"nbx_vgw",
       R"({"RequestId":"r22","TotalCount":1,"VirtualBorderRouterSet":{"VirtualBorderRouterType":[{"VgwId":"vgw-1","Name":"b"}]}})",
       "r22",
       1,
       {"vgw-1"},
       "b"},
      {"nbx_gnw",
       R"({"RequestId":"r23","TotalCount":1,"Gnws":{"Gnw":[{"GnwId":"g1","Name":"gn"}]}})",
       "r23",
       1,
       {"g1"},
       "gn"},
      {"nbx_gnw_tr",
       R"({"RequestId":"r24","TotalCount":1,"TransitRouters":[{"TransitRouterId":"tr-1","TransitRouterName":"tn","RegionId":"rg-a"}]})",
       "r24",
       1,
       {"tr-1"},
       "tn"},
      {"nbx_gnw_vpc_attach",
       R"({"RequestId":"r25","TotalCount":1,"NextToken":"x","TransitRouterAttachments":[{"TransitRouterAttachmentId":"at-1","TransitRouterAttachmentName":"an"}]})",
       "r25",
       1,
       {"at-1"},
       "an"},
      {"nbx_gnw_vgw_attach",
       R"({"RequestId":"r26","TransitRouterAttachments":[{"TransitRouterAttachmentId":"at-2"}]})",
       "r26",
       0,
       {"at-2"},
       ""},
      {"nbx_gnw_peer_attach",
       R"({"RequestId":"r27","TransitRouterAttachments":[]})",
       "r27",
       0,
       {},
       ""},
      {"nbx_ipv6_gateway_fake",
       R"({"RequestId":"r28","TotalCount":1,"Ipv6Gateways":{"Ipv6Gateway":[{"Ipv6GatewayId":"ipv6gw-1","Name":"gw"}]}})",
       "r28",
       1,
       {"ipv6gw-1"},
       "gw"},
      {"nbx_ipv6_address_fake",
       R"({"RequestId":"r29","TotalCount":1,"Ipv6Addresses":{"Ipv6Address":[{"Ipv6AddressId":"ipv6-1","Ipv6AddressName":"ad"}]}})",
       "r29",
       1,
       {"ipv6-1"},
       "ad"},
      {"nbx_clickhouse_community_compatible",
       R"({"RequestId":"r30","TotalCount":1,"DBClusters":{"DBCluster":[{"DBClusterId":"cc-1","DBClusterDescription":"cc"}]}})",
       "r30",
       1,
       {"cc-1"},
       "cc"},
      {"nbx_clickhouse_enterprise_edition",
       R"({"RequestId":"r31","TotalCount":99,"Data":{"TotalCount":4,"DBInstances":[{"DBInstanceId":"ee-1","Description":"ee"}]}})",
       "r31",
       4,
       {"ee-1"},
       "ee"},
      {"nbx_emr",
       R"({"RequestId":"r32","TotalCount":1,"NextToken":"n","Clusters":[{"ClusterId":"emr-1","ClusterName":"em"}]})",
       "r32",
       1,
       {"emr-1"},
       "em"},
      {"nbx_nas",
       R"({"RequestId":"r33","TotalCount":1,"FileSystems":{"FileSystem":[{"FileSystemId":"nas-1","Description":"fs"}]}})",
       "r33",
       1,
       {"nas-1"},
       "fs"},
  };
}

TEST(DescRecordTest, EveryNamespaceDecodesItsAnswerRegardlessOfLetterCase) {
  const auto cases = Cases();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ns));
    // A fresh record for each case, so that no value carries over from the one before.
    auto rec = descinfoItemFactory(c.ns);
    ASSERT_NE(rec, nullptr);
    // Decode returns nothing on success and an error otherwise; the values are then read from the
    // same record.
    ASSERT_EQ(rec->Decode(c.body), std::nullopt);
    EXPECT_EQ(rec->getRequestID(), c.requestId);
    EXPECT_EQ(rec->getTotalCount(), c.total);
    std::vector<std::string> ids;
    for (const auto& e : rec->entries()) ids.push_back(e.id);
    EXPECT_EQ(ids, c.ids);
    // nbx_gnw_peer_attach has an empty list, so the access to the first entry must be guarded.
    if (!rec->entries().empty()) {
      EXPECT_EQ(rec->entries()[0].name, c.firstName);
    }
  }
}

TEST(DescRecordTest, FactoryKnowsTheNamespacesWithAnAnswer) {
  // The factory knows exactly the namespaces whose answers are decoded; groups, the alias, and
  // buckets have none.
  size_t withRecord = 0;
  for (const auto& row : nmsp::AllNamespaces()) {
    // Rows without a describe call have no answer to decode and are passed over.
    if (!row.Described()) continue;
    const std::string_view ns = row.name;
    auto rec = descinfoItemFactory(ns);
    if (rec == nullptr) {
      // A described namespace without a record must be one of these five; another one here means
      // that the factory lacks its record.
      EXPECT_TRUE(ns == "nbx_lbq_dashboard" || ns == "nbx_ipv6_bandwidth" ||
                  ns == "nbx_clickhouse" || ns == "nbx_cobalt" || ns == "nbx_bvs_dashboard")
          << ns;
      continue;
    }
    ++withRecord;
    const auto cases = Cases();
    // Ties the factory to the decoding table: a record that no row of Cases() exercises fails
    // here.
    EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const DecodeCase& c) {
      return c.ns == ns;
    })) << ns;
  }
  // Pins the count, so that a namespace dropped from the factory or the catalogue does not go
  // unnoticed.
  EXPECT_EQ(withRecord, 33u);
  EXPECT_EQ(descinfoItemFactory("nbx_vmk_dashboard"), nullptr);
  // The free functions accept a null record; -1 tells a missing record from a total of zero.
  EXPECT_EQ(getTotalCount(nullptr), -1);
  EXPECT_EQ(getRequestID(nullptr), "");
}

TEST(DescRecordTest, BrokenAnswersAreErrors) {
  struct Bad {
    std::string_view ns;
    std::string body;
    std::string errorPart;
  };
  // Each row names the part of the error text that must point to its fault. An empty body is an
  // error, a number is not taken from a string, 7.5 does not fit an integer field, and the type
  // checks reach nested lists such as Tags.Tag.
  const Bad bad[] = {
      {"nbx_memora", "", "parse error"},
      {"nbx_memora", "{\"RequestId\":", "parse error"},
      {"nbx_memora", "[1]", "cannot unmarshal array"},
      {"nbx_memora", R"({"TotalCount":"7"})", "TotalCount of type int64"},
      {"nbx_memora", R"({"TotalCount":7.5})", "TotalCount of type int64"},
      {"nbx_memora", R"({"Instances":{"MemoraInstance":[{"InstanceId":5}]}})",
       "InstanceId of type string"},
      {"nbx_memora", R"({"Instances":[]})", "Instances of type object"},
      {"nbx_memora", R"({"Instances":{"MemoraInstance":[1]}})", "number into an element"},
      {"nbx_lbq_dashboard_listener", R"({"Listeners":[{"ListenerPort":"80"}]})",
       "ListenerPort of type int64"},
      {"nbx_frostdb", R"({"Items":{"DBCluster":[{"Tags":{"Tag":[{"Key":1}]}}]}})",
       "Key of type string"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    auto rec = descinfoItemFactory(b.ns);
    auto err = rec->Decode(b.body);
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->text().find(b.errorPart), std::string::npos) << err->text();
  }
  // A type error does not stop the rest of the answer from being read.
  auto rec = descinfoItemFactory("nbx_memora");
  // The total has the wrong type and precedes the instances, so m1 is found only if reading goes
  // on past the error. A caller can therefore get an error and a filled record together.
  EXPECT_TRUE(
      rec->Decode(
             R"({"RequestId":"r","TotalCount":"x","Instances":{"MemoraInstance":[{"InstanceId":"m1"}]}})")
          .has_value());
  EXPECT_EQ(rec->getRequestID(), "r");
  ASSERT_EQ(rec->entries().size(), 1u);
  // null reads as an empty answer, unknown keys and null values are ignored.
  auto empty = descinfoItemFactory("nbx_memora");
  // JSON null differs from the empty body above, which is a parse error.
  EXPECT_EQ(empty->Decode("null"), std::nullopt);
  auto nulls = descinfoItemFactory("nbx_memora");
  EXPECT_EQ(
      nulls->Decode(R"({"Other":[1],"Instances":{"MemoraInstance":[null,{"InstanceName":null}]}})"),
      std::nullopt);
  // A null list element still counts: it gives an entry of its own next to the one whose name is
  // null.
  EXPECT_EQ(nulls->entries().size(), 2u);
}

}  // namespace
}  // namespace obv::descinfo
