/*
 * Exercises the tag refresh from the id helper up to the timed entry point. A refresh checks its
 * interval, lists resource groups if the namespace reads them from system tags, asks a central
 * host for the regions, and then walks the tag pages of each region at that region's own endpoint.
 * Tags are gathered over all pages of a region before they are stored, so a region ends up either
 * complete or untouched. One walk can fill two caches: custom tags go to the tag cache, and a
 * system tag holding a known group id adds an entry to the resource group cache.
 */
#include "metrics/taginfo/tag_info.h"

#include <gtest/gtest.h>

#include "metrics/cache/info_cache.h"
#include "support/account_fixture.h"

namespace obv::taginfo {
namespace {

using testing::AccountFixture;
using testing::Json200;
using testing::QueryParam;
using testing::UrlHost;

// Sets just the fields the tag code is tested on. With the default empty filter no custom key is
// filtered out by name, while a filled one keeps the listed keys alone.
config::ObvProduct Product(const std::string& ns, const std::string& type,
                           std::vector<std::string> filter = {}) {
  config::ObvProduct p;
  p.namespace_ = ns;
  p.resource_type = type;
  p.tagfilter = std::move(filter);
  return p;
}

const char* kVmkType = "arn:nbx:vmk:{region}:*:instance/*";

std::vector<std::pair<std::string, std::string>> TagsOf(AccountFixture& f, const std::string& id) {
  std::vector<std::pair<std::string, std::string>> out;
  auto item = metrics::gCacheUniInfoLoad(f.mc.stores.gCacheTagInfo, id);
  // A marker pair stands for a missing entry, so a test can tell it from an entry stored with no
  // tags, which gives an empty list.
  if (!item) return {{"<none>", ""}};
  for (const auto& t : item->Tags) out.emplace_back(t.TKey, t.TVal);
  return out;
}

using Tags = std::vector<std::pair<std::string, std::string>>;

// The id is what follows the last slash, and an id without a slash comes back whole. Buckets get a
// prefix on top, and lookups in the caches have to use that prefixed form.
TEST(TagResourceId, LastArnSegmentAndBuckets) {
  EXPECT_EQ(TagResourceId("arn:nbx:vmk:rg-1:1234:instance/i-1", "nbx_vmk_dashboard"), "i-1");
  EXPECT_EQ(TagResourceId("arn:nbx:bvs:rg-1:1234:bucket/logs", "nbx_bvs_dashboard"),
            "bvs_bucket_logs");
  EXPECT_EQ(TagResourceId("plain-id", "nbx_mongodb"), "plain-id");
}

TEST(FetchTagInfoInner, WalksPagesMergesResourcesAndStoresGroupsOfSystemTags) {
  AccountFixture f;
  // Of the four tags on i-1 one is stored as a tag: env. The system tag supplies the group id, and
  // the other two are dropped for their key prefixes even though their category is Custom.
  f.fake.PushResponse(200, R"({"RequestId":"T1","NextToken":"tok-2","TagResources":[
    {"ResourceARN":"arn:nbx:vmk:rg-central-1:1234:instance/i-1","Tags":[
      {"Category":"Custom","Key":"env","Value":"prod"},
      {"Category":"System","Key":"nbx:rm:rgId","Value":"rg-7"},
      {"Category":"Custom","Key":"kxq.internal","Value":"x"},
      {"Category":"Custom","Key":"nbx:owner","Value":"y"}]},
    {"ResourceARN":"arn:nbx:vmk:rg-central-1:1234:instance/i-2","Tags":[
      {"Category":"System","Key":"nbx:rm:rgId","Value":"rg-unknown"},
      {"Category":"Custom","Key":"a","Value":"1"}]}]})");
  // i-1 appears again with a new tag, so its tags must be merged across pages, not overwritten.
  // The empty NextToken ends the walk.
  f.fake.PushResponse(200, R"({"RequestId":"T2","NextToken":"","TagResources":[
    {"ResourceARN":"arn:nbx:vmk:rg-central-1:1234:instance/i-1","Tags":[
      {"Category":"Custom","Key":"team","Value":"ops"}]}]})");
  // rg-7 can be resolved but rg-unknown cannot, which decides which of the two instances gets a
  // group entry.
  const resourcemanagerinfo::RMGroupTable groups{{"rg-7", {"rg-7", "web"}}};
  // Read before the call, because the stored query time is compared with the moment the walk
  // began.
  const auto started = f.t.clock().Now();

  const auto err = fetchTagInfoInner(f.env(), f.mc.stores.gCacheTagInfo, f.mc.stores.gCacheRMInfo,
                                     "rg-central-1", "tag.rg-central-1.nimbex.example", groups,
                                     *f.client, Product("nbx_vmk_dashboard", kVmkType));
  // A false error means success. The text is read only when the assertion fails, so it is never
  // taken from an empty error.
  ASSERT_FALSE(err) << err->text();

  // The later answer's tags come first; "nbx:" and "kxq." keys never reach the cache.
  EXPECT_EQ(TagsOf(f, "i-1"), (Tags{{"team", "ops"}, {"env", "prod"}}));
  EXPECT_EQ(TagsOf(f, "i-2"), (Tags{{"a", "1"}}));
  auto tag = metrics::gCacheUniInfoLoad(f.mc.stores.gCacheTagInfo, "i-1");
  EXPECT_EQ(tag->QueryTime,
            std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count());
  auto rm = metrics::gCacheUniInfoLoad(f.mc.stores.gCacheRMInfo, "i-1");
  ASSERT_TRUE(rm);
  EXPECT_EQ(rm->ResourceGroupID, "rg-7");
  EXPECT_EQ(rm->ResourceGroupName, "web");
  EXPECT_EQ(rm->InstanceID, "i-1");
  // A group id missing from the table stores nothing here, unlike fetchRMResourceInfo, which keeps
  // the id with an empty name.
  EXPECT_FALSE(metrics::gCacheUniInfoLoad(f.mc.stores.gCacheRMInfo, "i-2"));

  ASSERT_EQ(f.SentCount(), 2u);
  const auto first = f.fake.Requests()[0];
  EXPECT_EQ(UrlHost(first.url), "tag.rg-central-1.nimbex.example");
  EXPECT_EQ(f.Sent(0, "Action"), "ListTagResources");
  EXPECT_EQ(f.Sent(0, "Version"), "2018-08-28");
  EXPECT_EQ(f.Sent(0, "RegionId"), "rg-central-1");
  EXPECT_EQ(f.Sent(0, "ResourceARN.1"), "arn:nbx:vmk:rg-central-1:*:instance/*");
  EXPECT_EQ(f.Sent(0, "PageSize"), "500");
  // Both categories are requested because this namespace takes its group from a system tag. Asking
  // for Custom alone would leave the resource group cache unfilled.
  EXPECT_EQ(f.Sent(0, "Category"), "All");
  // The parameter is left out of the first request, not sent empty. The second request carries the
  // token of the first answer.
  EXPECT_EQ(f.Sent(0, "NextToken"), "<absent>");
  EXPECT_EQ(f.Sent(1, "NextToken"), "tok-2");
  // tag_count is the number of resources on the page, 2, not the number of tags, which is 6. The
  // resource type is logged with its {region} placeholder still in place.
  EXPECT_TRUE(f.t.Logged("INFO fetchTagInfoInner tagresp requestId:T1, tag:1234:rg-central-1:" +
                         std::string(kVmkType) + ", time_usage:0, tag_count:2, isSpeProd:true"));
  EXPECT_TRUE(f.t.Logged("INFO fetchTagInfoInner done tag:1234:rg-central-1:"));
  EXPECT_TRUE(f.t.Logged("INFO fetchTagInfoInner time_usage tag:1234:rg-central-1:"));
}

TEST(FetchTagInfoInner, FilterCustomCategoryAndNoGroupsOutsideTheSystemTagNamespaces) {
  AccountFixture f;
  // Each tag tests one rule: env and team are in the filter, cost is not, and the group tag
  // belongs to a category this namespace does not ask for.
  f.fake.PushResponse(200, R"({"RequestId":"T1","TagResources":[
    {"ResourceARN":"arn:nbx:mdbq:rg-east-1:1234:instance/dds-1","Tags":[
      {"Category":"Custom","Key":"env","Value":"prod"},
      {"Category":"Custom","Key":"cost","Value":"c1"},
      {"Category":"System","Key":"nbx:rm:rgId","Value":"rg-7"},
      {"Category":"Custom","Key":"team","Value":"db"}]}]})");
  const resourcemanagerinfo::RMGroupTable groups{{"rg-7", {"rg-7", "web"}}};
  ASSERT_FALSE(fetchTagInfoInner(
      f.env(), f.mc.stores.gCacheTagInfo, f.mc.stores.gCacheRMInfo, "rg-east-1",
      "tag.rg-east-1.nimbex.example", groups, *f.client,
      Product("nbx_mongodb", "arn:nbx:mdbq:{region}:*:instance/*", {"team", "env"})));
  // Tags keep the order of the answer, not that of the filter, which names team first.
  EXPECT_EQ(TagsOf(f, "dds-1"), (Tags{{"env", "prod"}, {"team", "db"}}));
  EXPECT_EQ(f.Sent(0, "Category"), "Custom");
  // rg-7 is in the table passed in, so the missing entry is due to the namespace and not to an
  // unknown group.
  EXPECT_FALSE(metrics::gCacheUniInfoLoad(f.mc.stores.gCacheRMInfo, "dds-1"));
}

TEST(FetchTagInfoInner, BucketsAreStoredUnderTheirBucketId) {
  AccountFixture f;
  f.fake.PushResponse(200,
                      R"({"TagResources":[{"ResourceARN":"arn:nbx:bvs:rg-east-1:1234:bucket/logs",
    "Tags":[{"Category":"Custom","Key":"env","Value":"prod"}]}]})");
  // An empty group table is accepted: tags are stored without it.
  ASSERT_FALSE(fetchTagInfoInner(f.env(), f.mc.stores.gCacheTagInfo, f.mc.stores.gCacheRMInfo,
                                 "rg-east-1", "tag.rg-east-1.nimbex.example", {}, *f.client,
                                 Product("nbx_bvs_dashboard", "arn:nbx:bvs:{region}:*:bucket/*")));
  EXPECT_EQ(TagsOf(f, "bvs_bucket_logs"), (Tags{{"env", "prod"}}));
}

// The first page is good and the second fails in a different way per case. That i-1 is still
// missing afterwards shows that storing waits for the last page, and the count of two requests
// shows that a failed page ends the walk at once.
TEST(FetchTagInfoInner, AFailedPageStoresNothingOfTheRegionAndIsNotRetried) {
  // line is a piece of the log entry expected for the case. The 202 body is valid JSON, so that
  // case fails on its status alone: a page needs exactly 200.
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* line;
  } cases[] = {
      {"throttled", 400, R"({"Code":"Throttling.User","Message":"slow down"})",
       "ERROR fetchTagInfoInner fail tag:1234:rg-central-1:"},
      {"not json", 200, "{cut", "ERROR fetchTagInfoInner unmarshal err:json: "},
      {"not json, on lines", 200, "{cut\r\nmore\n", ",resp:{cut;more;,tag:1234:rg-central-1:"},
      {"other 2xx", 202, "{}", "ERROR fetchTagInfoInner http status:202"},
  };
  for (const auto& c : cases) {
    AccountFixture f;
    // A short ARN is enough, since the id is taken from the part after the slash.
    f.fake.PushResponse(200, R"({"NextToken":"more","TagResources":[{"ResourceARN":"x/i-1",
      "Tags":[{"Category":"Custom","Key":"env","Value":"prod"}]}]})");
    f.fake.PushResponse(c.status, c.body);
    const auto err = fetchTagInfoInner(f.env(), f.mc.stores.gCacheTagInfo, f.mc.stores.gCacheRMInfo,
                                       "rg-central-1", "tag.rg-central-1.nimbex.example", {},
                                       *f.client, Product("nbx_vmk_dashboard", kVmkType));
    EXPECT_TRUE(err) << c.name;
    // The case name is streamed into each check because the loop shares these lines among all
    // cases.
    EXPECT_EQ(f.SentCount(), 2u) << c.name;
    EXPECT_EQ(TagsOf(f, "i-1"), (Tags{{"<none>", ""}})) << c.name;
    EXPECT_TRUE(f.t.Logged(c.line)) << c.name;
    EXPECT_FALSE(f.t.Logged("fetchTagInfoInner done")) << c.name;
  }
}

// Each token must be new to the walk, or it could go on forever. With A, B, A the third answer
// brings back A, so it stops after 3 requests. Comparing with just the previous token would catch
// the first case but miss this cycle.
TEST(FetchTagInfoInner, ARepeatedNextTokenEndsTheWalk) {
  const struct {
    const char* name;
    std::vector<std::string> tokens;  // handed out by the answers in turn
    size_t requests;                  // the last one's answer repeats a token
  } cases[] = {
      {"the same token again", {"same", "same", "same", "same", "same"}, 2},
      {"a cycle", {"A", "B", "A", "B", "A"}, 3},
  };
  for (const auto& c : cases) {
    AccountFixture f;
    // More answers are queued than the walk should use, so the request count shows where it
    // stopped by itself.
    for (const auto& token : c.tokens) {
      f.fake.PushResponse(200, R"({"NextToken":")" + token +
                                   R"(","TagResources":[{"ResourceARN":"x/i-1",
      "Tags":[{"Category":"Custom","Key":"env","Value":"prod"}]}]})");
    }
    const auto err = fetchTagInfoInner(f.env(), f.mc.stores.gCacheTagInfo, f.mc.stores.gCacheRMInfo,
                                       "rg-central-1", "tag.rg-central-1.nimbex.example", {},
                                       *f.client, Product("nbx_vmk_dashboard", kVmkType));
    EXPECT_TRUE(err) << c.name;
    EXPECT_EQ(f.SentCount(), c.requests) << c.name;
    // A region whose walk fails stores nothing.
    EXPECT_EQ(TagsOf(f, "i-1"), (Tags{{"<none>", ""}})) << c.name;
    // Exactly one error line, so the repeat is reported once and does not set off a second failure
    // message.
    EXPECT_EQ(f.t.Count("ERROR "), 1u) << c.name;
    // In both cases the token that repeats is the first one handed out, hence front().
    EXPECT_TRUE(f.t.Logged("ERROR fetchTagInfoInner repeated next token tag:1234:rg-central-1:" +
                           std::string(kVmkType) + ", token:" + c.tokens.front()))
        << c.name;
  }
}

// The skip happens before any request is sent and is not an error, so the caller sees it as a
// normal end.
TEST(FetchTagInfoInner, TheFinanceRegionIsSkipped) {
  AccountFixture f;
  EXPECT_FALSE(fetchTagInfoInner(f.env(), f.mc.stores.gCacheTagInfo, f.mc.stores.gCacheRMInfo,
                                 "rg-finance-1", "tag.rg-finance-1.nimbex.example", {}, *f.client,
                                 Product("nbx_vmk_dashboard", kVmkType)));
  EXPECT_EQ(f.SentCount(), 0u);
  EXPECT_TRUE(f.t.Logged("INFO fetchTagInfoInner skip rg-finance-1"));
}

// Answers by action (and for tags by region): groups, regions and one resource per region.
void ServeTagWorld(AccountFixture& f, const std::string& ns_type_service) {
  // The service name is captured by value because the handler outlives this call.
  f.fake.SetHandler([ns_type_service](const http::Request& r) -> testing::FakeTransport::Reply {
    const auto action = QueryParam(r.url, "Action");
    if (action == "ListResourceGroups") {
      return Json200(R"({"TotalCount":1,"PageSize":100,"ResourceGroups":{"ResourceGroup":[
        {"Id":"rg-7","DisplayName":"web"}]}})");
    }
    if (action == "DescribeRegions") {
      std::string regions;
      // Five regions, picked so that different skip rules apply: rg-tagskip-1 is left out in both
      // halves of the wrapper test, the two rg-tarvel-skip regions just for nbx_tarvel.
      for (const char* id : {"rg-central-1", "rg-east-1", "rg-tagskip-1", "rg-tarvel-skip-01",
                             "rg-tarvel-skip-02"}) {
        regions += std::string(regions.empty() ? "" : ",") + R"({"RegionId":")" + id +
                   R"(","RegionEndpoint":"tag.)" + id + R"(.nimbex.example"})";
      }
      return Json200(R"({"RequestId":"R1","Regions":{"Region":[)" + regions + "]}}");
    }
    if (action == "ListTagResources") {
      const auto region = QueryParam(r.url, "RegionId");
      // The region is built into the instance id and the tag value, so a cached i-rg-east-1 can
      // only come from that region's answer. There is no NextToken, which ends the walk after one
      // page.
      return Json200(R"({"TagResources":[{"ResourceARN":"arn:nbx:)" + ns_type_service + ":" +
                     region + ":1234:instance/i-" + region + R"(","Tags":[
        {"Category":"Custom","Key":"region","Value":")" +
                     region + R"("},
        {"Category":"System","Key":"nbx:rm:rgId","Value":"rg-7"}]}]})");
    }
    // An action not handled above fails with 404, so an unexpected call does not pass for a
    // success.
    return http::Response{404, {}, R"({"Code":"InvalidAction.NotFound"})"};
  });
}

TEST(FetchTagInfoWrapper, EveryRegionButTheSkippedOnes) {
  AccountFixture f;
  ServeTagWorld(f, "vmk");
  fetchTagInfoWrapper(f.env(), f.mc.stores.gCacheTagInfo, f.mc.stores.gCacheRMInfo,
                      Product("nbx_vmk_dashboard", kVmkType));
  // Groups are listed once and shared by all regions, not fetched again for each.
  EXPECT_EQ(f.SentAction("ListResourceGroups").size(), 1u);
  const auto regions = f.SentAction("DescribeRegions");
  ASSERT_EQ(regions.size(), 1u);
  // The region list comes from the central host. The tag requests below go to the endpoints named
  // in that list.
  EXPECT_EQ(UrlHost(regions[0].url), "tag.nimbex.example");
  std::set<std::string> asked;
  for (const auto& r : f.SentAction("ListTagResources")) asked.insert(UrlHost(r.url));
  // Four of the five regions are asked; rg-tagskip-1 is missing.
  EXPECT_EQ(asked,
            (std::set<std::string>{
                "tag.rg-central-1.nimbex.example", "tag.rg-east-1.nimbex.example",
                "tag.rg-tarvel-skip-01.nimbex.example", "tag.rg-tarvel-skip-02.nimbex.example"}));
  EXPECT_EQ(TagsOf(f, "i-rg-east-1"), (Tags{{"region", "rg-east-1"}}));
  auto rm = metrics::gCacheUniInfoLoad(f.mc.stores.gCacheRMInfo, "i-rg-east-1");
  ASSERT_TRUE(rm);
  EXPECT_EQ(rm->ResourceGroupName, "web");
  EXPECT_TRUE(f.t.Logged("INFO fetchTagRegionInfo desc tagregion requestId:R1"));
  // Leaving out rg-tagskip-1 writes no skip line. Such lines belong to the skip lists of single
  // namespaces.
  EXPECT_FALSE(f.t.Logged("fetchTagInfoWrapper skip"));
  EXPECT_TRUE(f.t.Logged("INFO fetchTagInfoWrapper time_usage "));

  // A namespace with its own skip list skips those regions with one line each, and a
  // namespace outside the system-tag set asks for no groups.
  AccountFixture g;
  ServeTagWorld(g, "vmk");
  g.mc.ObvProdConf.credential.user_id = "1234";
  fetchTagInfoWrapper(g.env(), g.mc.stores.gCacheTagInfo, g.mc.stores.gCacheRMInfo,
                      Product("nbx_tarvel", kVmkType));
  EXPECT_TRUE(g.SentAction("ListResourceGroups").empty());
  // Five regions less rg-tagskip-1 and the two skipped for this namespace leave two.
  EXPECT_EQ(g.SentAction("ListTagResources").size(), 2u);
  EXPECT_TRUE(g.t.Logged(
      "INFO fetchTagInfoWrapper skip user:1234, product:nbx_tarvel, region:rg-tarvel-skip-01"));
  EXPECT_TRUE(g.t.Logged(
      "INFO fetchTagInfoWrapper skip user:1234, product:nbx_tarvel, region:rg-tarvel-skip-02"));
  // The answer for this region did carry a group tag, but a namespace outside the system-tag set
  // ignores it.
  EXPECT_FALSE(metrics::gCacheUniInfoLoad(g.mc.stores.gCacheRMInfo, "i-rg-east-1"));
}

// This namespace lists no groups, so the one request is the region list. It is not retried, and
// without regions no tags are asked for.
TEST(FetchTagInfoWrapper, ARegionListFailureEndsTheRefresh) {
  AccountFixture f;
  f.fake.PushResponse(200, "not json\r\nmore\n");
  fetchTagInfoWrapper(f.env(), f.mc.stores.gCacheTagInfo, f.mc.stores.gCacheRMInfo,
                      Product("nbx_mongodb", "arn:nbx:mdbq:{region}:*:instance/*"));
  EXPECT_EQ(f.SentCount(), 1u);
  EXPECT_TRUE(f.t.Logged("ERROR fetchTagRegionInfo unmarshal err:json: "));
  EXPECT_TRUE(f.t.Logged(",resp:not json;more;"));
  EXPECT_TRUE(f.t.Logged("ERROR fetchTagInfoWrapper region fetch err info: json: "));
}

TEST(FetchTagInfo, RefreshesEveryTwentyMinutesPerNamespace) {
  AccountFixture f;
  ServeTagWorld(f, "vmk");
  const auto product = Product("nbx_vmk_dashboard", kVmkType);
  const int64_t t0 = 1700000000;
  // Advance takes a step, not a target, so this works out the distance from the current time to t0
  // plus the given second. The clock lands on that exact second whatever moved it before.
  auto at = [&](int64_t second) {
    f.t.clock().Advance(std::chrono::seconds(t0 + second) - f.t.clock().Now().time_since_epoch());
  };
  FetchTagInfo(f.env(), f.mc.stores.gCacheTagInfo, f.mc.stores.gCacheRMInfo, product);
  const size_t after_first = f.SentCount();
  EXPECT_GT(after_first, 0u);
  EXPECT_TRUE(
      f.t.Logged("INFO FetchTagInfo check local key:[1234:taginfo_updatekey:"
                 "nbx_vmk_dashboard], flag:[true], querytime:[1700000000]"));
  // One second short of the interval of 20 * 60 = 1200 seconds, so the check answers false and
  // nothing is sent.
  at(1199);
  FetchTagInfo(f.env(), f.mc.stores.gCacheTagInfo, f.mc.stores.gCacheRMInfo, product);
  EXPECT_EQ(f.SentCount(), after_first);
  EXPECT_TRUE(f.t.Logged("flag:[false], querytime:[1700001199]"));
  // The boundary itself counts as due. It also shows that the refused check at 1199 left the
  // recorded time alone, or just one second would have passed.
  at(1200);
  FetchTagInfo(f.env(), f.mc.stores.gCacheTagInfo, f.mc.stores.gCacheRMInfo, product);
  EXPECT_GT(f.SentCount(), after_first);
  EXPECT_TRUE(f.t.Logged("INFO FetchTagInfo start at:"));
  EXPECT_TRUE(f.t.Logged("INFO FetchTagInfo done time_usage "));
}

TEST(FetchTagInfo, AProductWithoutResourceTypeIsLoggedAndSkipped) {
  AccountFixture f;
  auto p = Product("nbx_nat_gateway", "");
  // Set so that the logged product shows a filled field. The empty resource type leaves nothing
  // between its two spaces.
  p.tagfilter = {"env"};
  FetchTagInfo(f.env(), f.mc.stores.gCacheTagInfo, f.mc.stores.gCacheRMInfo, p);
  EXPECT_EQ(f.SentCount(), 0u);
  EXPECT_TRUE(
      f.t.Logged("INFO FetchTagInfo resourcetype empty prodinfo {nbx_nat_gateway  [] [env] }"));
  // The skip comes before any update time is recorded, so the product is not marked as refreshed.
  EXPECT_TRUE(f.mc.updates.Size() == 0);
}

}  // namespace
}  // namespace obv::taginfo
