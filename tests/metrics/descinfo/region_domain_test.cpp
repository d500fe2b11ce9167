// Region endpoint resolution: the region-list requests and their decoders, skip sets, the
// built-in region tables and the namespaces without region map.
#include "metrics/descinfo/region_domain.h"

#include <gtest/gtest.h>

#include "desc_test_support.h"
#include "sdk/sdk.h"
#include "support/account_state.h"
#include "support/test_app.h"
#include "utils/config/deployment_profile.h"

namespace obv::descinfo {
namespace {

using testing::Call;
using testing::Json;
using testing::Q;

struct RegionFixture {
  explicit RegionFixture(std::function<http::Response(const Call&)> h = {}) {
    // Without a handler the transport is left unrouted, which suits tests that expect no request
    // at all.
    if (h) testing::Route(fake, std::move(h));
  }
  obv::testing::TestApp t;
  std::shared_ptr<obv::testing::AccountState> mc = testing::NewContext();
  obv::testing::FakeTransport fake;
  // Takes the three members above, so it has to stay declared after them.
  testing::DescEnv d{t, *mc, fake};
};

// Feeds bodies straight to the decoder, without any transport. Each namespace has its own wrapper
// around the list and its own spelling of the keys, and the rows pin down both along with the
// regions each one drops.
TEST(RegionDomainTest, RegionListAnswersOfEveryShape) {
  struct Case {
    std::string_view ns;
    std::string body;
    RegionDomainMap want;
  };
  // In the nbx_qdb_dashboard row the same region comes twice, once with lower-case keys and once
  // with mixed case. Both spellings are read and the later entry wins, so rg-a ends up with
  // qdb.a2.
  const Case cases[] = {
      // The VPC family drops the regions of desc_skip_regions.
      {"nbx_vpc_eip",
       R"({"Regions":{"Region":[{"RegionId":"rg-a","RegionEndpoint":"vpc.a"},{"RegionId":"rg-retired-1","RegionEndpoint":"x"}]}})",
       {{"rg-a", "vpc.a"}}},
      {"nbx_qdb_dashboard",
       R"({"regions":{"qdbregion":[{"regionid":"rg-a","regionendpoint":"qdb.a"},{"RegionId":"rg-a","RegionEndpoint":"qdb.a2"}]}})",
       {{"rg-a", "qdb.a2"}}},
      {"nbx_memora",
       R"({"RegionIds":{"MemoraRegion":[{"RegionId":"rg-b","RegionEndpoint":"m.b","LocalName":"B"}]}})",
       {{"rg-b", "m.b"}}},
      {"nbx_lbq_dashboard",
       R"({"Regions":{"Region":[{"RegionId":"rg-b","RegionEndpoint":"l.b"}]}})",
       {{"rg-b", "l.b"}}},
      {"nbx_alb",
       R"({"Regions":[{"RegionId":"rg-c","RegionEndpoint":"alb.c"}]})",
       {{"rg-c", "alb.c"}}},
      {"nbx_nlb", R"({"Regions":[{"RegionId":"rg-retired-2","RegionEndpoint":"x"}]})", {}},
      {"nbx_nas",
       R"({"TotalCount":1,"Regions":{"Region":[{"RegionId":"rg-d","RegionEndpoint":"nas.d"}]}})",
       {{"rg-d", "nas.d"}}},
      // tarvel drops its finance zones, then the common skip set.
      {"nbx_tarvel",
       R"({"Regions":[{"RegionId":"rg-fin-east-1"},{"RegionId":"rg-retired-1"},{"RegionId":"rg-e","RegionEndpoint":"t.e"}]})",
       {{"rg-e", "t.e"}}},
      // elasticsearch keeps every region, skip set included.
      {"nbx_elasticsearch",
       R"({"Result":[{"regionId":"rg-retired-1","regionEndpoint":"es.r"},{"regionId":"rg-f","regionEndpoint":"es.f"}]})",
       {{"rg-retired-1", "es.r"}, {"rg-f", "es.f"}}},
      // rocketmq: regions without endpoints (the describe template fills them in).
      {"nbx_rocketmq",
       R"({"data":[{"regionId":"r1","regionName":"one"},{"regionId":"r2"}]})",
       {{"r1", ""}, {"r2", ""}}},
      // shardq: only regions that support Frostx20.
      {"nbx_shardq",
       R"({"Regions":{"Region":[{"RegionId":"s1","SupportFrostx20":true},{"RegionId":"s2","SupportFrostx20":false},{"RegionId":"s3"}]}})",
       {{"s1", ""}}},
      {"nbx_alb", R"({"Regions":[]})", {}},
  };
  obv::testing::TestApp t;
  for (const auto& c : cases) {
    // The body is part of the trace because nbx_alb appears in more than one row.
    SCOPED_TRACE(std::string(c.ns) + " " + c.body);
    auto got = decodeRegionList(c.ns, c.body, t.profile(), t.app());
    // An empty list is a valid answer and gives an empty map, as in the last row. No value at all
    // is kept for bodies that cannot be decoded.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // Read after the loop, since all rows share one app and its log.
  EXPECT_TRUE(t.Logged("getRegionDomainMapForNamespaceTarvel skip region:rg-fin-east-1"));
  // Bodies that do not decode give no map.
  for (std::string body : {"not json", "[]", R"({"Regions":{"Region":[{"RegionId":1}]}})"}) {
    // One entry of the wrong type, here a number as RegionId, rejects the whole body instead of
    // dropping just that region.
    EXPECT_FALSE(decodeRegionList("nbx_vpn", body, t.profile(), t.app()).has_value()) << body;
  }
}

TEST(RegionDomainTest, RegionListRequestsOfTheirNamespaces) {
  // The same answer serves every namespace, because this test looks at the requests; the differing
  // answer shapes are covered by the decoder test.
  RegionFixture f([](const Call&) { return Json(R"({"Regions":{"Region":[]}})"); });
  struct Case {
    std::string_view ns;
    std::string host, method, path;
    // Holds only the parameters worth checking for the row; others in the request are not
    // compared.
    std::map<std::string, std::string> query;
  };
  const Case cases[] = {
      {"nbx_bandwidth_package",
       "vpc.t.example",
       "POST",
       "/",
       {{"Action", "DescribeRegions"}, {"Version", "2016-04-28"}}},
      {"nbx_memora", "memora.t.example", "POST", "/", {{"Version", "2015-01-01"}}},
      {"nbx_alb", "alb.rg-central-1.t.example", "POST", "/", {{"Version", "2020-06-16"}}},
      {"nbx_nas",
       "nas.rg-central-1.t.example",
       "POST",
       "/",
       {{"FileSystemType", "all"}, {"PageSize", "100"}}},
      {"nbx_rocketmq",
       "rocketmq.rg-central-1.t.example",
       "GET",
       "/regions",
       {{"Action", "ListRegions"}}},
      {"nbx_elasticsearch",
       "elasticsearch.rg-central-1.t.example",
       "GET",
       "/openapi/regions",
       {{"Action", "DescribeRegions"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ns));
    // Requests pile up in the shared transport. The count taken here shows that the call sent
    // exactly one more, which makes the last entry the one of this row.
    const size_t before = f.fake.Requests().size();
    EXPECT_TRUE(fetchDescribeRegions(*f.d.client, c.ns, f.d.profile(), f.t.app()).has_value());
    const auto calls = testing::Calls(f.fake);
    ASSERT_EQ(calls.size(), before + 1);
    const auto& call = calls.back();
    EXPECT_EQ(call.host, c.host);
    EXPECT_EQ(call.method, c.method);
    EXPECT_EQ(call.path, c.path);
    for (const auto& [k, v] : c.query) EXPECT_EQ(Q(call, k), v) << k;
  }
  // A namespace that has no region-list request gives no result, rather than falling back to some
  // default request.
  EXPECT_FALSE(fetchDescribeRegions(*f.d.client, "nbx_k8s", f.d.profile(), f.t.app()).has_value());
  EXPECT_FALSE(fetchDescribeRegions(*f.d.client, "", f.d.profile(), f.t.app()).has_value());
}

TEST(RegionDomainTest, FailedRegionListsGiveNoMap) {
  // A failed call, a 2xx other than 200, and a 200 that is not JSON (that one without a line).
  for (auto [status, body, line] : std::vector<std::tuple<int, std::string, std::string>>{
           {503, "{}", "fetchDescribeRegions fail req:"},
           {202, "{}", "fetchDescribeRegions http status:202"},
           {200, "<html>", ""}}) {
    // Captured by copy under their own names: clang 14 cannot capture structured bindings.
    RegionFixture f([status = status, body = body](const Call&) { return Json(body, status); });
    // Runs request and decoding together. The 202 row carries a body that is valid JSON, so it is
    // the status that turns it down, while the 200 row passes the status check and fails in
    // decoding.
    EXPECT_FALSE(getRegionDomainMap(*f.d.client, "nbx_vpn", f.d.profile(), f.t.app()).has_value());
    // An empty text skips the log check; it does not assert that nothing was logged.
    if (!line.empty()) {
      EXPECT_TRUE(f.t.Logged(line)) << line;
    }
  }
}

TEST(RegionDomainTest, NamespacesWithoutRegionMapAskNothing) {
  RegionFixture f;
  for (std::string_view ns :
       {"nbx_k8s", "nbx_edgx", "nbx_gnw", "nbx_gnw_tr", "nbx_vgw", "nbx_bvs_dashboard",
        "nbx_cobalt", "nbx_lbq_dashboard_listener", "nbx_ipv6_gateway_fake",
        "nbx_clickhouse_enterprise_edition", "nbx_vmk_dashboard"}) {
    // No map is different from an empty one: the result has no value here, as after a failed
    // request.
    EXPECT_FALSE(getRegionDomainMap(*f.d.client, ns, f.d.profile(), f.t.app()).has_value()) << ns;
  }
  // Checked once after the loop, so a request made for any of the names fails it.
  EXPECT_TRUE(f.fake.Requests().empty());
}

TEST(RegionDomainTest, BuiltinTablesFollowTheirConstructionRules) {
  RegionFixture f;
  struct Case {
    std::string_view ns, service;
    // The total number of regions in the table, and how many of them use the endpoint without a
    // region in its name. For nbx_emr that is 22 and 2, which leaves 20 regional hosts.
    size_t regions, central;
  };
  const Case cases[] = {
      {"nbx_emr", "emr", 22, 2},          {"nbx_amqp", "amqp", 16, 0},
      {"nbx_kafka", "kafka", 24, 0},      {"nbx_clickhouse", "clickhouse", 23, 13},
      {"nbx_mongodb", "mongodb", 32, 13}, {"nbx_frostdb", "frostdb", 27, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ns));
    auto m = getRegionDomainMap(*f.d.client, c.ns, f.d.profile(), f.t.app());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->size(), c.regions);
    size_t central = 0;
    for (const auto& [region, host] : *m) {
      // For nbx_kafka and a region rg-y this gives kafka.rg-y.t.example.
      const std::string regional = std::string(c.service) + "." + region + ".t.example";
      if (host == std::string(c.service) + ".t.example") {
        ++central;
      } else {
        // A built-in host must be either central or regional, so one with the wrong service or
        // region fails here.
        EXPECT_EQ(host, regional);
      }
    }
    EXPECT_EQ(central, c.central);
  }
  // The two finance zones of the EMR table use the central endpoint.
  auto emr = *getRegionDomainMap(*f.d.client, "nbx_emr", f.d.profile(), f.t.app());
  // The table has exactly two central entries, so these two zones account for both.
  EXPECT_EQ(emr.at("rg-fin-east-1"), "emr.t.example");
  EXPECT_EQ(emr.at("rg-fin-south-1"), "emr.t.example");
  // The tables come from the profile, so no region list is asked, neither in the loop nor for the
  // lookup above.
  EXPECT_TRUE(f.fake.Requests().empty());

  // A profile may name a host of its own.
  auto profile = config::ParseDeploymentProfile(
      "tables:\n  desc_regions_nbx_kafka: {rg-x: kafka.special.example, rg-y: regional}\n", "");
  ASSERT_TRUE(profile.has_value());
  // Only the profile differs from the calls above. Its table is used alone, giving two regions
  // instead of 24: rg-x keeps the host as written, and the word regional for rg-y is expanded to
  // the usual pattern.
  auto kafka = *getRegionDomainMap(*f.d.client, "nbx_kafka", **profile, f.t.app());
  EXPECT_EQ(kafka,
            (RegionDomainMap{{"rg-x", "kafka.special.example"}, {"rg-y", "kafka.rg-y.t.example"}}));
}

}  // namespace
}  // namespace obv::descinfo
