/*
 * Follows resources from the paged listing into the resource group cache, first one page at a time
 * and then through the whole refresh. The refresh looks up the namespace's service and type,
 * checks when it last ran, lists the groups, and then lists the resources and stores each under
 * its id with the group's name. Groups must come first because a resource carries just a group id,
 * and the name is joined from the table. The fixture's clock drives the pauses, the stored query
 * time and the refresh interval.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "metrics/cache/info_cache.h"
#include "metrics/resourcemanagerinfo/rm_info.h"
#include "support/account_fixture.h"

namespace obv::resourcemanagerinfo {
namespace {

using namespace std::chrono_literals;
using testing::AccountFixture;
using testing::Json200;
using testing::QueryParam;

// The page size is fixed at 100, so the total alone sets the page count. It need not match the
// list: a total of 250 with two entries still means 3 pages.
std::string ResourcesAnswer(int total, const std::string& list) {
  return fmt::format(
      R"({{"TotalCount":{},"PageSize":100,"PageNumber":1,"RequestId":"R-r","Resources":{{"Resource":[{}]}}}})",
      total, list);
}

TEST(FetchRMResourceInfo, StoresResourcesWithTheirGroupNames) {
  AccountFixture f;
  f.fake.PushResponse(200, ResourcesAnswer(250, R"(
    {"ResourceId":"cdn.example.test","ResourceGroupId":"rg-1","Service":"cdn",
     "ResourceType":"domain","RegionId":"rg-central-1","CreateDate":"2024-01-01T00:00:00Z"},
    {"ResourceId":"img.example.test","ResourceGroupId":"rg-gone","Service":"cdn",
     "ResourceType":"domain","RegionId":"rg-central-1"})"));
  // Just rg-1 is known here. The second resource points at rg-gone, which checks that an unknown
  // group keeps its id and gets an empty name instead of being dropped.
  const RMGroupTable groups{{"rg-1", {"rg-1", "web"}}};
  // The return value is the page count, 250/100 rounded up to 3, not the number of resources
  // stored.
  EXPECT_EQ(fetchRMResourceInfo(f.env(), f.mc.stores.gCacheRMInfo, *f.client, "1", groups, "cdn",
                                "domain", true),
            3);
  EXPECT_EQ(f.Sent(0, "Action"), "ListResources");
  EXPECT_EQ(f.Sent(0, "Version"), "2020-03-31");
  EXPECT_EQ(f.Sent(0, "Service"), "cdn");
  EXPECT_EQ(f.Sent(0, "ResourceType"), "domain");
  EXPECT_EQ(f.Sent(0, "PageSize"), "100");
  auto known = metrics::gCacheUniInfoLoad(f.mc.stores.gCacheRMInfo, "cdn.example.test");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->ResourceGroupName, "web");
  EXPECT_EQ(known->ResourceGroupID, "rg-1");
  EXPECT_EQ(known->Service, "cdn");
  EXPECT_EQ(known->CreateDate, "2024-01-01T00:00:00Z");
  // Comes from the fixture's clock, not from the answer.
  EXPECT_EQ(known->QueryTime, 1700000000);
  auto unknown = metrics::gCacheUniInfoLoad(f.mc.stores.gCacheRMInfo, "img.example.test");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->ResourceGroupName, "");
  EXPECT_EQ(unknown->ResourceGroupID, "rg-gone");
  // total is the count of the whole listing, while curlen is the number of entries on this page.
  EXPECT_TRUE(f.t.Logged(
      "INFO fetchRMResourceInfo succ logid:pn:1, svc:cdn, rsc:domain, uid:1234, requestId:R-r, "
      "total:250, curlen:2"));
}

// Each throttled answer is followed by a one second pause, the last one too, so two attempts give
// two sleeps. The good third answer stays unused, which proves the limit.
TEST(FetchRMResourceInfo, TwoAttemptsWithASecondPauseAfterClientErrors) {
  AccountFixture f;
  f.Throttle();
  f.Throttle();
  f.fake.PushResponse(200, ResourcesAnswer(1, ""));
  EXPECT_EQ(fetchRMResourceInfo(f.env(), f.mc.stores.gCacheRMInfo, *f.client, "1", {}, "cdn",
                                "domain", true),
            -1);
  EXPECT_EQ(f.SentCount(), 2u);
  EXPECT_EQ(f.t.clock().Sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 1s}));
  EXPECT_TRUE(
      f.t.Logged("ERROR fetchRMResourceInfo throttling logid:pn:1, svc:cdn, rsc:domain, uid:1234"));

  AccountFixture g;
  // Valid JSON, but an array where an object is expected, so it fails as an unmarshal error. That
  // path retries at once, without a pause.
  g.fake.PushResponse(200, "[]");
  g.fake.PushResponse(200, ResourcesAnswer(1, ""));
  EXPECT_EQ(fetchRMResourceInfo(g.env(), g.mc.stores.gCacheRMInfo, *g.client, "2", {}, "waf",
                                "domain", true),
            1);
  EXPECT_TRUE(g.t.clock().Sleeps().empty());
  EXPECT_TRUE(
      g.t.Logged("ERROR fetchRMResourceInfo unmarshal fail logid:pn:2, svc:waf, rsc:domain, "
                 "uid:1234, retry:0, err:json: "));
}

// Groups on one page; resources: `total` of them, the page number as the resource id.
void ServeRM(AccountFixture& f, int total, bool groups = true) {
  // Captures by value because the handler is kept in the fixture and runs after this function has
  // returned.
  f.fake.SetHandler([total, groups](const http::Request& r) -> testing::FakeTransport::Reply {
    const auto action = QueryParam(r.url, "Action");
    if (action == "ListResourceGroups") {
      return Json200(
          groups
              ? R"({"TotalCount":1,"PageSize":100,"ResourceGroups":{"ResourceGroup":[{"Id":"rg-1","DisplayName":"web"}]}})"
              : R"({"TotalCount":0,"PageSize":100})");
    }
    // The page number becomes part of the resource id, so a cached res-2 proves that page 2 was
    // both fetched and stored.
    const auto page = QueryParam(r.url, "PageNumber");
    return Json200(
        ResourcesAnswer(total, R"({"ResourceId":"res-)" + page + R"(","ResourceGroupId":"rg-1"})"));
  });
}

TEST(FetchRMInfo, ListsEveryPageOfTheNamespacesResources) {
  AccountFixture f;
  ServeRM(f, 250);
  config::ObvProduct p;
  p.namespace_ = "nbx_hbasepx";
  FetchRMInfo(f.env(), f.mc.stores.gCacheRMInfo, p);
  std::set<std::string> pages;
  // Filters by action, since the group listing goes through the same transport and would otherwise
  // add its own page number.
  for (const auto& r : f.SentAction("ListResources")) {
    pages.insert(QueryParam(r.url, "PageNumber"));
    EXPECT_EQ(QueryParam(r.url, "Service"), "vorlan");
    EXPECT_EQ(QueryParam(r.url, "ResourceType"), "cluster");
  }
  EXPECT_EQ(pages, (std::set<std::string>{"1", "2", "3"}));
  for (const char* id : {"res-1", "res-2", "res-3"}) {
    auto item = metrics::gCacheUniInfoLoad(f.mc.stores.gCacheRMInfo, id);
    ASSERT_TRUE(item) << id;
    EXPECT_EQ(item->ResourceGroupName, "web");
  }
  // The key joins the account id, a fixed part and the namespace, so namespaces of one account are
  // refreshed independently. The flag is true when a refresh is due.
  EXPECT_TRUE(f.t.Logged(
      "INFO FetchRMInfo check local key:[1234:rminfo_updatekey:nbx_hbasepx], flag:[true]"));
  EXPECT_TRUE(f.t.Logged("INFO fetchRMResourceInfoWrapper time_usage "));
  EXPECT_TRUE(f.t.Logged("INFO fetchRMInfoWarpper time_usage "));
  EXPECT_TRUE(f.t.Logged("INFO FetchRMInfo done time_usage "));

  // Within the hour the refresh is skipped.
  const size_t sent = f.SentCount();
  // Moves the fake clock, with no real waiting. The count covers every request, so a skipped
  // refresh does not even list the groups.
  f.t.clock().Advance(59min);
  FetchRMInfo(f.env(), f.mc.stores.gCacheRMInfo, p);
  EXPECT_EQ(f.SentCount(), sent);
}

TEST(FetchRMInfo, EndsEarlyWithoutGroupsOrResources) {
  AccountFixture none;
  ServeRM(none, 0);
  config::ObvProduct p;
  p.namespace_ = "nbx_cdn";
  FetchRMInfo(none.env(), none.mc.stores.gCacheRMInfo, p);
  // The first page has to be asked for to learn the total. With a total of 0 the refresh ends
  // there.
  EXPECT_EQ(none.SentAction("ListResources").size(), 1u);
  EXPECT_TRUE(none.t.Logged("INFO fetchRMResourceInfoWrapper get pages fail:0"));

  AccountFixture nogroups;
  ServeRM(nogroups, 10, false);
  FetchRMInfo(nogroups.env(), nogroups.mc.stores.gCacheRMInfo, p);
  EXPECT_TRUE(nogroups.SentAction("ListResources").empty());
  EXPECT_TRUE(nogroups.t.Logged("ERROR fetchRMInfoWarpper groupinfo nil"));
  // The update key is set although the refresh stopped early, so it marks a refresh that was
  // begun, not one that succeeded.
  EXPECT_EQ(nogroups.mc.updates.Last("1234:rminfo_updatekey:nbx_cdn").has_value(), true);

  // A namespace outside the listing table makes no call at all.
  AccountFixture other;
  ServeRM(other, 10);
  p.namespace_ = "nbx_vmk_dashboard";
  FetchRMInfo(other.env(), other.mc.stores.gCacheRMInfo, p);
  EXPECT_EQ(other.SentCount(), 0u);
  // The lookup fails before any update time is recorded, so such a namespace leaves no trace in
  // the store.
  EXPECT_TRUE(other.mc.updates.Size() == 0);
}

}  // namespace
}  // namespace obv::resourcemanagerinfo
