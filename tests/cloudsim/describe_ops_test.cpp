// The simulator's describe operations, region lists, carrier list and bucket listing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloudsim/simulator.h"
#include "cloudsim/world.h"
#include "sim_client.h"
#include "support/fake_clock.h"

namespace obv::cloudsim::testing {
namespace {

// Sends signed requests straight to the simulator and checks the shape, filters and paging of its
// listing answers. Fixture parses the world below, builds the simulator on a fake clock and signs
// RPC calls through Rpc; path style and bucket calls are signed in the tests themselves. The
// instances are spread over regions and networks so that a missing filter changes the counts the
// tests expect.
constexpr const char* kWorld = R"(
domain: sim.example
regions: [rg-a, rg-b, rg-c]
descriptions:
  region_lists: {alb: [rg-a, rg-b]}
  shardq_without_x20: [rg-c]
  edgx_isps: {xa-city-unicom: [U1, U2]}
accounts:
  - user_id: "7"
    keys: [{access_key: AK, access_secret: SK}]
    resource_groups: [{id: rg-1, name: web}]
    buckets:
      - {name: b2, location: bvs-rg-b}
      - {name: b1, location: bvs-rg-a}
      - {name: b3, location: bvs-rg-a}
    products:
      nbx_frostdb:
        instances:
          - {id: pc-1, region: rg-a, name: one, resource_group: rg-1, tags: {env: prod},
             attributes: {DBNodes: {DBNode: [{DBNodeId: pi-1, DBNodeRole: Writer}]}}}
          - {id: pc-2, region: rg-a, name: two}
          - {id: pc-3, region: rg-a, name: three}
          - {id: pc-4, region: rg-b, name: four}
      nbx_alb:
        instances:
          - {id: alb-1, region: rg-a}
          - {id: alb-2, region: rg-a}
          - {id: alb-3, region: rg-b}
      nbx_gnw_vpc_attach:
        instances:
          - {id: at-1, region: rg-a, attributes: {GnwId: g1}}
          - {id: at-2, region: rg-b, attributes: {GnwId: g1}}
          - {id: at-3, region: rg-a, attributes: {GnwId: g2}}
      nbx_rocketmq:
        instances: [{id: mq-1, region: rg-b, name: queue}]
)";

// clock and world are declared before sim because sim is built from both.
struct Fixture {
  Fixture() : world(Load()), sim(world, {}, clock) {}
  static std::shared_ptr<const World> Load() {
    auto w = ParseWorld(kWorld);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().text());
    return std::make_shared<const World>(std::move(*w));
  }
  SimResponse Rpc(const std::string& host, const std::string& action, const std::string& version,
                  std::map<std::string, std::string> params) {
    // The request is signed at the time of the same fake clock that the simulator was given, so
    // the two sides agree on the time.
    return sim.Handle(
        SignRpc(kCred, host, action, std::move(params), clock.Now(), "n", version).request);
  }
  obv::testing::FakeClock clock;
  std::shared_ptr<const World> world;
  Simulator sim;
  const Cred kCred{"AK", "SK", ""};
};

TEST(DescribeOpsTest, PageModeAnswersInTheNamespacesShape) {
  Fixture f;
  auto r = f.Rpc("frostdb.sim.example", "DescribeDBClusters", "2017-08-01",
                 {{"RegionId", "rg-a"}, {"PageNumber", "1"}, {"PageSize", "2"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto b = Body(r);
  // The total counts the matches of all pages: pc-1 to pc-3 are in rg-a and pc-4 is not. The page
  // itself holds two.
  EXPECT_EQ(b["TotalRecordCount"], 3);
  ASSERT_EQ(b["Items"]["DBCluster"].size(), 2u);
  // This refers into b, so it must not be used after b is assigned the second page.
  const auto& first = b["Items"]["DBCluster"][0];
  EXPECT_EQ(first["DBClusterId"], "pc-1");
  EXPECT_EQ(first["DBClusterDescription"], "one");
  EXPECT_EQ(first["RegionId"], "rg-a");
  EXPECT_EQ(first["ResourceGroupId"], "rg-1");
  EXPECT_EQ(first["Tags"]["Tag"][0], (nlohmann::json{{"Key", "env"}, {"Value", "prod"}}));
  EXPECT_EQ(first["DBNodes"]["DBNode"][0]["DBNodeRole"], "Writer");

  r = f.Rpc("frostdb.sim.example", "DescribeDBClusters", "2017-08-01",
            {{"RegionId", "rg-a"}, {"PageNumber", "2"}, {"PageSize", "2"}});
  b = Body(r);
  ASSERT_EQ(b["Items"]["DBCluster"].size(), 1u);
  // Page 2 of size 2 skips (2 - 1) * 2 = 2 clusters and starts at the third, pc-3.
  EXPECT_EQ(b["Items"]["DBCluster"][0]["DBClusterId"], "pc-3");
  // The response carries its own count of the items served, apart from the body.
  EXPECT_EQ(r.items, 1u);
}

TEST(DescribeOpsTest, TokenModeTakesTheRegionFromTheRegionalHost) {
  Fixture f;
  std::vector<std::string> ids;
  std::string token;
  int calls = 0;
  // One balancer per page makes the token carry the listing forward. The loop ends on an empty
  // token, and the call counter stops it after five requests if the token never runs out.
  do {
    std::map<std::string, std::string> q{{"RegionId", ""}, {"MaxResults", "1"}};
    // The first request goes without a token; later ones pass on the one just received.
    if (!token.empty()) q["NextToken"] = token;
    auto r = f.Rpc("alb.rg-a.sim.example", "ListLoadBalancers", "2020-06-16", q);
    ASSERT_EQ(r.status, 200) << r.body;
    auto b = Body(r);
    for (const auto& lb : b["LoadBalancers"]) ids.push_back(lb["LoadBalancerId"]);
    token = b["NextToken"];
  } while (!token.empty() && ++calls < 5);
  // alb-3 lies in rg-b, while the host called names rg-a.
  EXPECT_EQ(ids, (std::vector<std::string>{"alb-1", "alb-2"}));

  auto bad = f.Rpc("alb.rg-a.sim.example", "ListLoadBalancers", "2020-06-16",
                   {{"RegionId", ""}, {"NextToken", "x"}});
  // A token the simulator did not hand out is refused instead of starting again from the first
  // page.
  EXPECT_EQ(bad.status, 400);
}

TEST(DescribeOpsTest, AttachmentsAreFilteredByNetworkAndRegion) {
  Fixture f;
  auto r = f.Rpc("gnw.sim.example", "ListTransitRouterVpcAttachments", "2017-09-12",
                 {{"RegionId", "rg-a"}, {"GnwId", "g1"}, {"MaxResults", "50"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto b = Body(r);
  // Both filters have to hold: at-2 has the right network but lies in rg-b, and at-3 lies in rg-a
  // but belongs to g2.
  ASSERT_EQ(b["TransitRouterAttachments"].size(), 1u);
  EXPECT_EQ(b["TransitRouterAttachments"][0]["TransitRouterAttachmentId"], "at-1");
  // On the last page the token is present and empty, which is what ends a loop such as the one for
  // the balancers.
  EXPECT_EQ(b["NextToken"], "");
}

TEST(DescribeOpsTest, RegionListsFollowTheWorld) {
  Fixture f;
  auto vpc = Body(f.Rpc("vpc.sim.example", "DescribeRegions", "2016-04-28", {}));
  ASSERT_EQ(vpc["Regions"]["Region"].size(), 3u);
  // The regions keep the order of the world, so index 1 is rg-b, and the endpoint is built from
  // product, region and domain.
  EXPECT_EQ(vpc["Regions"]["Region"][1]["RegionEndpoint"], "vpc.rg-b.sim.example");

  auto alb = Body(f.Rpc("alb.rg-a.sim.example", "DescribeRegions", "2020-06-16", {}));
  // alb has its own entry in region_lists, which replaces the three regions of the world. Its
  // answer also holds the array directly under Regions, without the inner Region.
  EXPECT_EQ(alb["Regions"].size(), 2u);

  auto shardq = Body(f.Rpc("shardq.rg-a.sim.example", "DescribeRegions", "2020-02-02", {}));
  ASSERT_EQ(shardq["Regions"]["Region"].size(), 3u);
  EXPECT_EQ(shardq["Regions"]["Region"][0]["SupportFrostx20"], true);
  // rg-c is listed in shardq_without_x20; it stays in the answer and only its flag changes.
  EXPECT_EQ(shardq["Regions"]["Region"][2]["SupportFrostx20"], false);
}

TEST(DescribeOpsTest, PathStyleCallsAreRoutedByPathEvenWithAnActionInTheQuery) {
  Fixture f;
  // The query names an action as an RPC call would, yet the path "/regions" has to decide where
  // the request goes.
  auto regions =
      f.sim.Handle(SignRoa(f.kCred, "rocketmq.rg-a.sim.example", "GET", "/regions",
                           {{"Action", "ListRegions"}}, f.clock.Now(), "ListRegions", "2022-08-01")
                       .request);
  ASSERT_EQ(regions.status, 200) << regions.body;
  auto b = Body(regions);
  EXPECT_EQ(b["data"].size(), 3u);
  EXPECT_TRUE(b.contains("requestId"));

  auto list = f.sim.Handle(SignRoa(f.kCred, "rocketmq.rg-b.sim.example", "GET", "/instances",
                                   {{"pageNumber", "1"}, {"pageSize", "200"}}, f.clock.Now())
                               .request);
  ASSERT_EQ(list.status, 200) << list.body;
  b = Body(list);
  // These calls nest the count and the list under data and use names that start in lower case.
  EXPECT_EQ(b["data"]["totalCount"], 1);
  EXPECT_EQ(b["data"]["list"][0]["instanceName"], "queue");
}

TEST(DescribeOpsTest, CarrierListOfAnEdgeRegion) {
  Fixture f;
  auto known = Body(f.Rpc("edgx.sim.example", "DescribeRegionIsps", "2017-11-10",
                          {{"EdgxRegionId", "xa-city-unicom"}}));
  ASSERT_EQ(known["Isps"].size(), 2u);
  EXPECT_EQ(known["Isps"][0]["Name"], "U1");
  auto unknown = Body(f.Rpc("edgx.sim.example", "DescribeRegionIsps", "2017-11-10",
                            {{"EdgxRegionId", "xb-other-1"}}));
  // A region without an entry in edgx_isps has no carriers in its answer.
  EXPECT_TRUE(unknown["Isps"].empty());
}

TEST(DescribeOpsTest, BucketListingPagesByMarker) {
  Fixture f;
  // Both pages are asked from the host of rg-a, yet b2 in rg-b is expected too: the listing covers
  // the account's buckets in all locations.
  auto page = [&](const std::string& marker) {
    return f.sim.Handle(SignBvs(f.kCred, "bvs.rg-a.sim.example", "GET", "/",
                                {{"marker", marker}, {"max-keys", "2"}}, f.clock.Now())
                            .request);
  };
  auto first = page("");
  ASSERT_EQ(first.status, 200) << first.body;
  // The world lists b2, b1, b3, but the listing goes by name, so the first two are b1 and b2.
  EXPECT_NE(first.body.find("<Name>b1</Name>"), std::string::npos);
  EXPECT_NE(first.body.find("<Name>b2</Name>"), std::string::npos);
  // The marker is the last name served. The next page starts behind it, so b2 is not repeated.
  EXPECT_NE(first.body.find("<NextMarker>b2</NextMarker>"), std::string::npos);
  auto second = page("b2");
  EXPECT_NE(second.body.find("<Name>b3</Name><Location>bvs-rg-a</Location>"), std::string::npos);
  // An empty marker tells the client that no page follows.
  EXPECT_NE(second.body.find("<NextMarker></NextMarker>"), std::string::npos);
}

// A bucket name may occur once in an account; the error text has to quote the name so that the
// entry can be found in the file.
TEST(DescribeOpsTest, WorldFileChecksBuckets) {
  auto w = ParseWorld(R"(
accounts:
  - user_id: "1"
    keys: [{access_key: A, access_secret: S}]
    buckets: [{name: x}, {name: x}]
)");
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().text().find("bucket \"x\" listed twice"), std::string::npos);
}

}  // namespace
}  // namespace obv::cloudsim::testing
