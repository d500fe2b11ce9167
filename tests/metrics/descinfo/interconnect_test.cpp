// The interconnect descriptions: the enterprise-network walk (order, region map, attachment
// pages and pacing), physical connections with border routers, and the two-step aggregates.
#include "metrics/descinfo/interconnect.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "desc_test_support.h"
#include "metrics/descinfo/fetch.h"
#include "sdk/sdk.h"
#include "support/account_state.h"
#include "support/test_app.h"

namespace obv::descinfo {
namespace {

using testing::Call;
using testing::Json;
using testing::Q;

// Bundles what a fetch needs into one object per test: the app with its clock and log, an account
// state holding the cache, a fake transport, and the environment built over them. The handler
// passed in answers the requests, and afterwards the tests read back requests, recorded sleeps,
// log lines and cached items. Tests that need a second set of answers build a second fixture, so
// counts and cache entries never mix.
struct Fixture {
  explicit Fixture(std::function<http::Response(const Call&)> h) {
    testing::Route(fake, std::move(h));
  }
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    for (const auto& c : testing::Calls(fake)) out.push_back(testing::Action(c));
    return out;
  }
  // Matches on the exact duration, so pauses of other lengths do not count, while two constants of
  // equal length could not be told apart here.
  size_t SleepsOf(std::chrono::milliseconds d) {
    size_t n = 0;
    for (auto s : t.clock().Sleeps()) n += s == d ? 1 : 0;
    return n;
  }
  obv::testing::TestApp t;
  std::shared_ptr<obv::testing::AccountState> mc = testing::NewContext();
  obv::testing::FakeTransport fake;
  // Declared last because it is built from t, mc and fake, and members are initialised in
  // declaration order.
  testing::DescEnv d{t, *mc, fake};
};

// Two networks; g1 has transit routers in rg-a and rg-b (and one without region), g2 none.
// Every attachment list of (g1, rg-a) has a second page.
http::Response GnwCloud(const Call& c) {
  const std::string a = testing::Action(c);
  if (a == "DescribeGnws") {
    return Json(
        R"({"RequestId":"g","TotalCount":2,"Gnws":{"Gnw":[{"GnwId":"g1","Name":"net one"},{"GnwId":"g2","Name":"net two"}]}})");
  }
  if (a == "ListTransitRouters") {
    // An empty list for g2 means it adds no region to ask attachments for, although its routers
    // are still queried.
    if (Q(c, "GnwId") != "g1") return Json(R"({"TotalCount":0,"TransitRouters":[]})");
    return Json(R"({"TotalCount":3,"TransitRouters":[
      {"TransitRouterId":"tr-a","RegionId":"rg-a","TransitRouterName":"A"},
      {"TransitRouterId":"tr-b","RegionId":"rg-b","TransitRouterName":"B"},
      {"TransitRouterId":"tr-x","RegionId":"","TransitRouterName":"X"}]})");
  }
  // One branch serves all attachment kinds, since their action names share this prefix and suffix.
  if (a.starts_with("ListTransitRouter") && a.ends_with("Attachments")) {
    const std::string region = Q(c, "RegionId"), token = Q(c, "NextToken");
    // The id carries action, region and page, for example ListTransitRouterVpcAttachments-rg-a-2,
    // so a test can tell from the cache which page of which kind was stored.
    const std::string id = a + "-" + region + (token.empty() ? "-1" : "-2");
    // Only the first page of rg-a hands out a token. The request that sends p2 gets an empty one
    // back, which ends the paging.
    const std::string next = region == "rg-a" && token.empty() ? "p2" : "";
    return Json(R"({"NextToken":")" + next +
                R"(","TransitRouterAttachments":[{"TransitRouterAttachmentId":")" + id +
                R"(","TransitRouterAttachmentName":"att"}]})");
  }
  if (a == "DescribeRegions") {
    return Json(
        R"({"Regions":{"Region":[{"RegionId":"rg-a","RegionEndpoint":"vpc.rg-a.t.example"},{"RegionId":"rg-pop-2","RegionEndpoint":"vpc.rg-pop-2.t.example"}]}})");
  }
  if (a == "DescribeVirtualBorderRouters") {
    // The id echoes the requested region, giving vgw-rg-a for rg-a, so a cached router proves
    // which region was asked.
    return Json(
        R"({"TotalCount":1,"VirtualBorderRouterSet":{"VirtualBorderRouterType":[{"VgwId":"vgw-)" +
        Q(c, "RegionId") + R"(","Name":"router"}]}})");
  }
  return Json("{}");
}

DescQueryParam GnwRow(const testing::DescEnv& d) {
  // The lookup result is dereferenced directly, so the test profile must hold a row for nbx_gnw.
  return *descQueryParams("nbx_gnw", *d.client, d.profile());
}

TEST(GnwWalkTest, NetworksRoutersAttachmentsAndBorderRoutersInOrder) {
  Fixture f(GnwCloud);
  EXPECT_EQ(fetchDescinfoUni(f.d.walk(), "nbx_gnw", GnwRow(f.d)), std::nullopt);
  const auto actions = f.Actions();
  // Stage by stage: networks, routers per network, the attachments, then border routers.
  ASSERT_GE(actions.size(), 4u);
  EXPECT_EQ(actions[0], "DescribeGnws");
  EXPECT_EQ(actions[1], "ListTransitRouters");
  EXPECT_EQ(actions[2], "ListTransitRouters");
  auto trs = testing::CallsOf(f.fake, "ListTransitRouters");
  EXPECT_EQ(Q(trs[0], "GnwId"), "g1");
  EXPECT_EQ(Q(trs[1], "GnwId"), "g2");
  // Checks that the parameter is sent at all, whatever its value.
  EXPECT_TRUE(trs[0].query.contains("RegionId"));
  EXPECT_EQ(trs[0].host, "gnw.t.example");
  // The region list is requested only once the border routers are due, so its position marks the
  // end of the attachment stage.
  const auto firstRegions =
      std::find(actions.begin(), actions.end(), "DescribeRegions") - actions.begin();
  // Index 3 follows the network request and the two router requests. With three kinds of three
  // requests each, the attachments fill indices 3 to 11.
  for (size_t i = 3; i < static_cast<size_t>(firstRegions); ++i) {
    EXPECT_TRUE(actions[i].ends_with("Attachments")) << actions[i];
  }
  EXPECT_EQ(actions.back(), "DescribeVirtualBorderRouters");

  // Each kind asks (g1, rg-a) twice (a token page) and (g1, rg-b) once; never g2 or no region.
  for (const std::string kind :
       {"ListTransitRouterVpcAttachments", "ListTransitRouterVgwAttachments",
        "ListTransitRouterPeerAttachments"}) {
    SCOPED_TRACE(kind);
    // A multiset ignores the order of the requests but still counts repeats, so a page asked twice
    // would fail the comparison.
    std::multiset<std::string> pairs;
    for (const auto& c : testing::CallsOf(f.fake, kind)) {
      pairs.insert(Q(c, "GnwId") + "/" + Q(c, "RegionId") + "/" + Q(c, "NextToken"));
      EXPECT_EQ(Q(c, "MaxResults"), "50");
    }
    EXPECT_EQ(pairs, (std::multiset<std::string>{"g1/rg-a/", "g1/rg-a/p2", "g1/rg-b/"}));
    // Seeing the request for p2 is not enough; this shows that the items of the second page
    // reached the cache too.
    EXPECT_NE(f.mc->stores.gCacheDescInfo.Load(kind + "-rg-a-2"), nullptr);
  }
  // 100 ms after every third attachment request of a kind: three kinds of three requests.
  EXPECT_EQ(f.SleepsOf(kAttachPause), 3u);

  // Items: networks without region, routers with theirs, border routers of the VPC regions
  // except the skipped point-of-presence site.
  EXPECT_EQ(f.mc->stores.gCacheDescInfo.Load("g1")->Desc, "net one");
  EXPECT_EQ(f.mc->stores.gCacheDescInfo.Load("g1")->RegionID, "");
  EXPECT_EQ(f.mc->stores.gCacheDescInfo.Load("tr-b")->RegionID, "rg-b");
  // A router without region is still stored as an item. It is only left out of the attachment
  // requests, as the pairs above show.
  EXPECT_NE(f.mc->stores.gCacheDescInfo.Load("tr-x"), nullptr);
  EXPECT_NE(f.mc->stores.gCacheDescInfo.Load("vgw-rg-a"), nullptr);
  EXPECT_EQ(f.mc->stores.gCacheDescInfo.Load("vgw-rg-pop-2"), nullptr);
  // The second count is 1 although three routers were listed: it matches the one network, g1, that
  // has routers.
  EXPECT_TRUE(
      f.t.Logged("fetchDescinfoUniModeNamespaceGnw query tr and attach done "
                 "gnwidlist:2, gnwtrcount:1"));
  // The blanks inside the braces are part of the expected text and must survive any edit of this
  // line.
  EXPECT_TRUE(f.t.Logged("fetchDescinfoUniModeNamespaceGnw query tr attach by param:{0    }"));
}

TEST(GnwWalkTest, FailedFirstNetworkPageEndsTheWalk) {
  Fixture f([](const Call& c) {
    // Status 202 with an empty body stands for the failure; a 2xx status alone does not make an
    // answer usable.
    if (testing::Action(c) == "DescribeGnws") return Json("", 202);
    return GnwCloud(c);
  });
  auto err = fetchDescinfoUniModeNamespaceGnw(f.d.walk(), GnwRow(f.d));
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(
      f.t.Logged("fetchDescinfoUniModeNamespaceGnw err:fetchDescinfoGnwList empty "
                 "content logid:u1:nbx_gnw"));
  // Leaves open how often the network list is tried, but no router, attachment or region request
  // may follow it.
  for (const auto& a : f.Actions()) EXPECT_EQ(a, "DescribeGnws");
}

TEST(GnwWalkTest, TransitRouterRequestsRetryWithPauses) {
  std::atomic<int> n{0};
  Fixture f([&n](const Call& c) {
    // The action is compared first, so n counts router requests only. Requests 1 and 2 get 202 and
    // the third gets the real list, hence the two pauses expected below.
    if (testing::Action(c) == "ListTransitRouters" && ++n <= 2) return Json("{}", 202);
    return GnwCloud(c);
  });
  // A copy of the row, so it can be passed to the later fixtures as well.
  auto tr = *descQueryParams("nbx_gnw_tr", *f.d.client, f.d.profile());
  const std::string body = fetchDescinfoGnwTrByPage(f.d.walk(), tr, "1", "g1");
  EXPECT_NE(body.find("tr-a"), std::string::npos);
  EXPECT_EQ(f.SleepsOf(kGnwRetryPause), 2u);
  EXPECT_TRUE(
      f.t.Logged("fetchDescinfoGnwTrByPage not200 logid:u1:ListTransitRouters:"
                 "gnw.t.example::1, httpstatus:202"));

  // Three failures: empty, after a pause each (the third included).
  Fixture g([](const Call&) { return Json("{}", 202); });
  EXPECT_EQ(fetchDescinfoGnwTrByPage(g.d.walk(), tr, "1", "g1"), "");
  EXPECT_EQ(g.SleepsOf(kGnwRetryPause), 3u);
  // An answer that is no JSON is not asked again.
  Fixture h([](const Call&) { return Json("oops"); });
  EXPECT_EQ(fetchDescinfoGnwTrByPage(h.d.walk(), tr, "1", "g1"), "");
  EXPECT_EQ(h.fake.Requests().size(), 1u);
}

TEST(GnwWalkTest, ARepeatedAttachmentTokenEndsThePairAndKeepsItsPages) {
  const struct {
    const char* name;
    // Each key is a token the walk should send exactly once, the empty one being the first page.
    // The size of the map is therefore also the expected number of requests.
    std::map<std::string, std::string> next;  // token sent -> token handed out
    const char* repeated;
  } cases[] = {
      {"the same token again", {{"", "again"}, {"again", "again"}}, "again"},
      {"a cycle", {{"", "A"}, {"A", "B"}, {"B", "A"}}, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f([&c](const Call& call) {
      if (testing::Action(call) != "ListTransitRouterVpcAttachments") return Json("{}");
      const std::string token = Q(call, "NextToken");
      // at() throws for a token that was never handed out, so a walk that invents one cannot go
      // unnoticed. The id is built from the token sent, for example att-A for the second page of
      // the cycle.
      return Json(R"({"NextToken":")" + c.next.at(token) +
                  R"(","TransitRouterAttachments":[{"TransitRouterAttachmentId":"att-)" + token +
                  R"("}]})");
    });
    // The region map is given by hand, so the network and router stages are not needed and exactly
    // one pair is walked.
    TrRegionMap trs{{"g1", {"rg-a"}}};
    const auto p = *descQueryParams("nbx_gnw_vpc_attach", *f.d.client, f.d.profile());
    fetchDescinfoGnwAttach(f.d.walk(), "nbx_gnw_vpc_attach", p, trs);
    // In the cycle the walk sends the empty token, A and B. The answer to B hands out A again, so
    // it stops after three requests.
    EXPECT_EQ(f.fake.Requests().size(), c.next.size());
    EXPECT_EQ(f.t.Count("ERROR "), 1u);
    EXPECT_TRUE(f.t.Logged(fmt::format(
        "ERROR fetchDescinfoGnwTrAttach repeated token logid:u1:nbx_gnw_vpc_attach:{}:{}:rg-a:g1, "
        "param:{}, token:{}",
        p.apiname, p.domain, FormatParam(p), c.repeated)));
    // Includes the page that brought the repeated token, att-B in the cycle: its items are stored
    // even though its token ends the pair.
    for (const auto& [sent, handed] : c.next) {
      EXPECT_NE(f.mc->stores.gCacheDescInfo.Load("att-" + sent), nullptr) << sent;
    }
  }
}

TEST(InterconnectTest, PhysicalConnectionErrorsAreJoined) {
  // Connections fail, border routers succeed: the first error's text alone.
  Fixture f([](const Call& c) {
    if (testing::Action(c) == "DescribePhysicalConnections") return Json("", 202);
    return GnwCloud(c);
  });
  auto p = *descQueryParams("nbx_physical_connection", *f.d.client, f.d.profile());
  // The row is asked directly for one region, so host and region are filled in by hand.
  p.domain = "vpc.rg-a.t.example";
  p.region = "rg-a";
  auto err = fetchDescinfoUni(f.d.walk(), "nbx_physical_connection", p);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->text().starts_with("fetchDescinfoUniModePage content empty"));
  // The separator comes with the second error, so it must be missing when only the first step
  // fails.
  EXPECT_EQ(err->text().find(';'), std::string::npos);
  // Shows that the second step runs despite the failure of the first, and with the same region.
  EXPECT_NE(f.mc->stores.gCacheDescInfo.Load("vgw-rg-a"), nullptr);

  // Only the border routers fail: the text starts with ";".
  Fixture g([](const Call& c) {
    if (testing::Action(c) == "DescribeVirtualBorderRouters") return Json("", 202);
    return Json(
        R"({"PhysicalConnectionSet":{"PhysicalConnectionType":[{"PhysicalConnectionId":"pc-1"}]}})");
  });
  err = fetchDescinfoUni(g.d.walk(), "nbx_physical_connection", p);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->text().starts_with(";fetchDescinfoUniModePage content empty"));
  // Connections are cached under a prefixed key, not under their bare id.
  EXPECT_NE(g.mc->stores.gCacheDescInfo.Load("physicalconn_pc-1"), nullptr);
}

TEST(InterconnectTest, AggregatesRunTheirStepsInOrder) {
  // IPv6: gateways before addresses, so that the address names its gateway.
  Fixture f([](const Call& c) {
    if (testing::Action(c) == "DescribeIpv6Gateways") {
      return Json(R"({"Ipv6Gateways":{"Ipv6Gateway":[{"Ipv6GatewayId":"gw-9","Name":"gate"}]}})");
    }
    return Json(
        R"({"Ipv6Addresses":{"Ipv6Address":[{"Ipv6AddressId":"ad-9","Ipv6GatewayId":"gw-9"}]}})");
  });
  DescQueryParam p{-1, "", "", "vpc.rg-a.t.example", "rg-a"};
  EXPECT_EQ(fetchDescinfoUni(f.d.walk(), "nbx_ipv6_bandwidth", p), std::nullopt);
  EXPECT_EQ(f.Actions(),
            (std::vector<std::string>{"DescribeIpv6Gateways", "DescribeIpv6Addresses"}));
  // The address answer carries only the gateway id. The name can only come from the gateway stored
  // by the first step, so swapping the steps would lose it.
  EXPECT_EQ(f.mc->stores.gCacheDescInfo.Load("ad-9")->Extra.at("assoGatewayName"), "gate");
  EXPECT_EQ(Q(testing::Calls(f.fake)[1], "PageSize"), "50");

  // Column store: community edition, then enterprise edition, same endpoint.
  Fixture g([](const Call&) { return Json("{}"); });
  p.domain = "clickhouse.t.example";
  fetchDescinfoUni(g.d.walk(), "nbx_clickhouse", p);
  const auto calls = testing::Calls(g.fake);
  // Must stop the test on a wrong count, because both entries are indexed below.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(Q(calls[0], "Version"), "2019-11-11");
  EXPECT_EQ(Q(calls[1], "Version"), "2023-05-22");
  EXPECT_EQ(calls[1].host, "clickhouse.t.example");

  // Load balancers: the listener list is asked even when the instance list fails.
  Fixture h([](const Call& c) {
    if (testing::Action(c) == "DescribeLoadBalancers") return Json("", 202);
    return Json(
        R"({"Listeners":[{"LoadBalancerId":"lb-1","ListenerProtocol":"tcp","ListenerPort":80}]})");
  });
  p.domain = "lbq.rg-a.t.example";
  fetchDescinfoUni(h.d.walk(), "nbx_lbq_dashboard", p);
  EXPECT_EQ(testing::CallsOf(h.fake, "DescribeLoadBalancerListeners").size(), 1u);
  EXPECT_EQ(Q(testing::CallsOf(h.fake, "DescribeLoadBalancerListeners")[0], "RegionId"), "rg-a");
  // A listener has no id of its own in the answer; its key joins balancer id, protocol and port.
  EXPECT_NE(h.mc->stores.gCacheDescInfo.Load("lb-1_tcp_80"), nullptr);
  EXPECT_TRUE(
      h.t.Logged("fetchDescinfoUniModeNamespaceLbq fetch instance descinfo fail, "
                 "logid:uid:u1:uploadUid:u1:ns:lbq, error:"));
}

}  // namespace
}  // namespace obv::descinfo
