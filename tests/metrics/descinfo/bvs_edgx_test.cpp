// Buckets through the object-storage client and the city and carrier of edge regions.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "desc_test_support.h"
#include "metrics/descinfo/bvs_listing.h"
#include "metrics/descinfo/edgx_isp.h"
#include "sdk/sdk.h"
#include "support/account_state.h"
#include "support/test_app.h"

namespace obv::descinfo {
namespace {

using testing::Call;
using testing::Json;
using testing::Q;

// Builds one page of a bucket listing. A bucket n gets the location bvs-rg-n, so the region rg-n
// is expected once the bvs- prefix is off; an empty next marks the last page.
std::string BucketPage(const std::string& next, const std::vector<std::string>& names) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListAllMyBucketsResult><NextMarker>" + next +
      "</NextMarker><Buckets>";
  for (const auto& n : names) {
    xml += "<Bucket><Name>" + n + "</Name><Location>bvs-rg-" + n + "</Location></Bucket>";
  }
  return xml + "</Buckets></ListAllMyBucketsResult>";
}

TEST(BucketListingTest, PagesFollowTheNextMarker) {
  obv::testing::TestApp t;
  auto mc = testing::NewContext();
  mc->ObvProdConf.credential.sts_token = "  tok  ";
  obv::testing::FakeTransport fake;
  testing::Route(fake, [](const Call& c) {
    // The answer depends on the marker sent: an empty one gives b0 and b1 with the next marker b1,
    // another one gives the last page.
    if (Q(c, "marker").empty()) return http::Response{200, {}, BucketPage("b1", {"b0", "b1"})};
    return http::Response{200, {}, BucketPage("", {"b2"})};
  });
  testing::DescEnv d(t, *mc, fake);
  fetchDescinfoByTokenBvs(d.env, mc->stores.gCacheDescInfo, 200, fake);
  const auto calls = testing::Calls(fake);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].host, "bvs.rg-central-1.t.example");
  // The parameter is sent on the first page too, with an empty value.
  EXPECT_TRUE(calls[0].query.contains("marker"));
  EXPECT_EQ(Q(calls[0], "max-keys"), "200");
  EXPECT_EQ(Q(calls[1], "marker"), "b1");
  bool token = false;
  // The token was set with blanks around it, so a header value of exactly tok shows that it was
  // trimmed.
  for (const auto& [k, v] : calls[0].headers) token |= v == "tok";
  EXPECT_TRUE(token);
  auto b1 = mc->stores.gCacheDescInfo.Load("bvs_bucket_b1");
  ASSERT_NE(b1, nullptr);
  EXPECT_EQ(b1->RegionID, "rg-b1");
  EXPECT_EQ(b1->Desc, "");
  EXPECT_NE(mc->stores.gCacheDescInfo.Load("bvs_bucket_b2"), nullptr);
  EXPECT_TRUE(
      t.Logged("fetchDescinfoByTokenBvs nexttoken empty stop logid:u1:u1:u1:nbx_bvs_dashboard"));
}

TEST(BucketListingTest, AFailedPageEndsTheListingAndKeepsEarlierPages) {
  obv::testing::TestApp t;
  auto mc = testing::NewContext();
  obv::testing::FakeTransport fake;
  // Queued answers suffice here because pages are asked for one after another: the marker of one
  // is needed for the next.
  fake.PushResponse(200, BucketPage("a", {"a"}));
  fake.PushResponse(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
  testing::DescEnv d(t, *mc, fake);
  fetchDescinfoByTokenBvs(d.env, mc->stores.gCacheDescInfo, 200, fake);
  EXPECT_NE(mc->stores.gCacheDescInfo.Load("bvs_bucket_a"), nullptr);
  EXPECT_TRUE(
      t.Logged("fetchDescinfoByTokenBvs logid:u1:u1:u1:nbx_bvs_dashboard, err:bvs: "
               "service returned error: StatusCode=403, ErrorCode=AccessDenied"));
  // The 403 is not tried again: one request for the first page, one for the failed page.
  EXPECT_EQ(fake.Requests().size(), 2u);
}

TEST(BucketListingTest, AMarkerHandedOutAgainEndsTheListingAndKeepsItsPages) {
  const struct {
    const char* name;
    std::map<std::string, std::string> next;  // marker sent -> NextMarker handed out
    const char* repeated;
  } cases[] = {
      {"the same marker again", {{"", "m"}, {"m", "m"}}, "m"},
      {"a cycle", {{"", "A"}, {"A", "B"}, {"B", "A"}}, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    obv::testing::TestApp t;
    auto mc = testing::NewContext();
    obv::testing::FakeTransport fake;
    testing::Route(fake, [&c](const Call& call) {
      const std::string marker = Q(call, "marker");
      // The bucket is named after the marker sent, so the loads below show which pages were
      // stored; at() throws for a marker the case does not foresee.
      return http::Response{200, {}, BucketPage(c.next.at(marker), {"after-" + marker})};
    });
    testing::DescEnv d(t, *mc, fake);
    fetchDescinfoByTokenBvs(d.env, mc->stores.gCacheDescInfo, 200, fake);
    // The walk must stop at the answer whose marker was already handed out. The first case sends
    // the empty marker and m, two requests; the cycle sends the empty marker, A and B, three.
    EXPECT_EQ(fake.Requests().size(), c.next.size());
    EXPECT_EQ(t.Count("ERROR "), 1u);
    EXPECT_TRUE(t.Logged(
        std::string("ERROR fetchDescinfoByTokenBvs logid:u1:u1:u1:nbx_bvs_dashboard, page marker "
                    "repeated: ") +
        c.repeated));
    // A repeat is an error, not a normal end, so the line of a finished listing must be absent.
    EXPECT_FALSE(t.Logged("nexttoken empty stop"));
    for (const auto& [sent, handed] : c.next) {
      EXPECT_NE(mc->stores.gCacheDescInfo.Load("bvs_bucket_after-" + sent), nullptr) << sent;
    }
  }
}

// Edge region setup with one carrier already in the table. The member order matters: d is built
// from t, mc and fake, so they must be declared before it.
struct EdgxFixture {
  explicit EdgxFixture(std::function<http::Response(const Call&)> h) {
    testing::Route(fake, std::move(h));
    d.carriers["xa-city-telecom"] = {"xa-city", "电信"};
  }
  obv::testing::TestApp t;
  std::shared_ptr<obv::testing::AccountState> mc = testing::NewContext();
  obv::testing::FakeTransport fake;
  testing::DescEnv d{t, *mc, fake};
};

TEST(EdgxIspTest, TableFirstThenTheCarrierList) {
  EdgxFixture f([](const Call& c) {
    if (Q(c, "EdgxRegionId") == "xb-town-2") {
      return Json(
          R"({"RequestId":"i","Isps":[{"Code":"c1","Name":"first"},{"Code":"c2","Name":"second"}]})");
    }
    return Json(R"({"RequestId":"e","Isps":[]})");
  });
  // One region for each outcome: the first is in the table, the second gets two carriers from the
  // API of which the first is taken, the third gets an empty list and is left out of the result.
  const std::set<std::string> regions{"xa-city-telecom", "xb-town-2", "xc-none"};
  auto [m, ok] = getAllEdgxIspInfo(f.d.carriers, *f.d.client, "l", &regions, f.t.app());
  ASSERT_TRUE(ok);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["xa-city-telecom"].Isp, "电信");
  EXPECT_EQ(m["xb-town-2"].City, "xb-town");
  EXPECT_EQ(m["xb-town-2"].Isp, "first");
  EXPECT_FALSE(m.contains("xc-none"));
  // No API call for the table's region; three for the region without carrier, 500 ms apart.
  std::map<std::string, int> asked;
  for (const auto& c : testing::Calls(f.fake)) {
    ++asked[Q(c, "EdgxRegionId")];
    EXPECT_EQ(c.method, "GET");
    EXPECT_EQ(c.host, "edgx.t.example");
    EXPECT_EQ(Q(c, "Version"), "2017-11-10");
  }
  EXPECT_EQ(asked, (std::map<std::string, int>{{"xb-town-2", 1}, {"xc-none", 3}}));
  size_t pauses = 0;
  for (auto s : f.t.clock().Sleeps()) pauses += s == std::chrono::milliseconds(500) ? 1 : 0;
  // Pauses lie between attempts, so the three for xc-none give two, and xb-town-2, answered at
  // once, gives none.
  EXPECT_EQ(pauses, 2u);
  // API answers are not remembered in the table.
  EXPECT_FALSE(f.d.carriers.contains("xb-town-2"));

  // A null region set is refused with false, unlike a region without carrier, which leaves ok
  // true.
  auto [none, noneOk] = getAllEdgxIspInfo(f.d.carriers, *f.d.client, "l", nullptr, f.t.app());
  EXPECT_FALSE(noneOk);
  EXPECT_TRUE(f.t.Logged("getAllEdgxIspInfo edgxregion invalid nil"));
}

TEST(EdgxIspTest, FailuresOfOneCall) {
  struct Case {
    int status;
    std::string body, error, line;
  };
  // Status 202 fails although its body is valid JSON. Line breaks in a logged body, CRLF or a lone
  // line feed, become one semicolon each so that the excerpt stays on one line.
  const Case cases[] = {
      {202, "{}", "httpstatus not200", "fetchEdgxIspInfoFromAPI not200 logid:l, httpstatus:202"},
      {200, "", "fetchEdgxIspInfoFromAPI empty response", "fetchEdgxIspInfoFromAPI resp empty"},
      {200, "{bad", "parse error", "fetchEdgxIspInfoFromAPI unmarshal fail logid:l"},
      {200, "{bad\r\nmore\n", "parse error", ", resp:{bad;more;"},
      {200, R"({"RequestId":"r"})", "fetchEdgxIspInfoFromAPI no valid content",
       "fetchEdgxIspInfoFromAPI resp logid:l, requestId:r, edgxregionId:xz-a-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EdgxFixture f([&c](const Call&) { return Json(c.body, c.status); });
    auto r = fetchEdgxIspInfoFromAPI(*f.d.client, "xz-a-b", "l", f.t.app());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    EXPECT_TRUE(f.t.Logged(c.line)) << c.line;
  }
  for (auto [id, city] : std::vector<std::pair<std::string, std::string>>{
           {"xa-city-telecom-2", "xa-city"}, {"xa-city", "xa-city"}, {"plain", "plain"}}) {
    // The city is the first two dash-separated parts of the id; shorter ids come back whole.
    EXPECT_EQ(EdgxCityOf(id), city);
  }
}

}  // namespace
}  // namespace obv::descinfo
