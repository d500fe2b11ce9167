/*
 * Drives the paged listing of resource groups against a fake transport, from the page arithmetic
 * and the namespace table up to the wrapper that joins the pages into one map keyed by group id. A
 * fixture holds the transport, clock and log, so answers are set up before the call, and the
 * requests, sleeps and log lines are read after it. Pushed answers are used up in the order of the
 * requests, while a handler builds its answer from the request, which suits tests that need to
 * know which page was asked for.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "metrics/resourcemanagerinfo/rm_info.h"
#include "support/account_fixture.h"

namespace obv::resourcemanagerinfo {
namespace {

using namespace std::chrono_literals;

// Doubled braces are fmt's escape for literal ones. PageNumber stays 1 whichever page is asked
// for, so tests tell pages apart by the request or by the group ids.
std::string GroupsAnswer(int total, int page_size, const std::string& groups_json) {
  return fmt::format(
      R"({{"TotalCount":{},"PageSize":{},"PageNumber":1,"RequestId":"R-g","ResourceGroups":{{"ResourceGroup":[{}]}}}})",
      total, page_size, groups_json);
}

// The third argument is the requested size, used when the answer's size is zero or negative: 250
// at size 0 counts as 250/100, so 3. A positive size in the answer wins: 450 at 200 gives 3, where
// the requested 100 would give 5. Totals of zero or less give no pages.
TEST(RMPageCount, RoundsUpAndFallsBackToTheRequestedSize) {
  struct Case {
    int64_t total, size, want;
  } cases[] = {{250, 100, 3}, {200, 100, 2}, {1, 100, 1},  {0, 100, 0},
               {-5, 100, 0},  {250, 0, 3},   {250, -1, 3}, {450, 200, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(PageCount(c.total, c.size, 100), c.want) << c.total << "/" << c.size;
  }
}

TEST(RMListingTable, NamespacesAndTheirServiceAndType) {
  // ASSERT stops the test here on null, since the lines below dereference the pointer. A namespace
  // outside the table gives null, so callers must check.
  ASSERT_NE(RMListingOf("nbx_hbasepx"), nullptr);
  EXPECT_EQ(RMListingOf("nbx_hbasepx")->service, "vorlan");
  EXPECT_EQ(RMListingOf("nbx_hbasepx")->resourceType, "cluster");
  EXPECT_EQ(RMListingOf("waf")->service, "waf");
  EXPECT_EQ(RMListingOf("nbx_cdn")->resourceType, "domain");
  EXPECT_EQ(RMListingOf("nbx_vmk_dashboard"), nullptr);
}

TEST(FetchRMGroupInfo, SendsTheListingRequestAndCountsPages) {
  testing::AccountFixture f;
  // The second group spells its keys in lower case, which shows that field names are matched
  // without regard to case.
  f.fake.PushResponse(
      200, GroupsAnswer(250, 100,
                        R"({"Id":"rg-1","DisplayName":"web"},{"id":"rg-2","displayname":"db"})"));
  auto page = fetchRMGroupInfo(*f.client, "1", f.t.app());
  EXPECT_EQ(page.pages, 3);
  ASSERT_EQ(page.groups.size(), 2u);
  EXPECT_EQ(page.groups[1].ID, "rg-2");
  EXPECT_EQ(page.groups[1].DisplayName, "db");
  const auto req = f.fake.Requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_TRUE(req.url.starts_with("https://resourcemanager.nimbex.example/")) << req.url;
  EXPECT_EQ(f.Sent(0, "Action"), "ListResourceGroups");
  EXPECT_EQ(f.Sent(0, "Version"), "2020-03-31");
  EXPECT_EQ(f.Sent(0, "Status"), "OK");
  EXPECT_EQ(f.Sent(0, "PageNumber"), "1");
  EXPECT_EQ(f.Sent(0, "PageSize"), "100");
  EXPECT_TRUE(f.t.Logged("INFO fetchRMGroupInfo pageno:1 requestId:R-g"));
  EXPECT_TRUE(f.t.Logged("INFO fetchRMGroupInfo pageno:1 time_usage "));
}

// Two throttled answers cost a 500ms pause each on the fixture's clock, and the third attempt
// succeeds.
TEST(FetchRMGroupInfo, ThrottlingPausesAndRetriesUpToThreeAttempts) {
  testing::AccountFixture f;
  f.Throttle();
  f.Throttle();
  f.fake.PushResponse(200, GroupsAnswer(1, 100, R"({"Id":"rg-1","DisplayName":"web"})"));
  auto page = fetchRMGroupInfo(*f.client, "4", f.t.app());
  EXPECT_EQ(page.pages, 1);
  EXPECT_EQ(f.SentCount(), 3u);
  EXPECT_EQ(f.t.clock().Sleeps(), (std::vector<std::chrono::nanoseconds>{500ms, 500ms}));
  EXPECT_TRUE(f.t.Logged("ERROR fetchRMGroupInfo throttling error, retry pageno:4"));
  EXPECT_TRUE(f.t.Logged("ErrorCode: Throttling.User;"));

  testing::AccountFixture g;
  // Four failures are queued but three requests go out, so the attempt limit ends the loop, not a
  // lack of answers.
  for (int i = 0; i < 4; ++i) g.Throttle();
  auto failed = fetchRMGroupInfo(*g.client, "1", g.t.app());
  // Failure is -1 pages, which keeps it apart from the 0 pages of a listing that is empty.
  EXPECT_EQ(failed.pages, -1);
  EXPECT_TRUE(failed.groups.empty());
  EXPECT_EQ(g.SentCount(), 3u);
}

TEST(FetchRMGroupInfo, OtherFailuresRetryWithoutPause) {
  testing::AccountFixture f;
  f.fake.PushResponse(404, R"({"Code":"InvalidAction.NotFound","Message":"no"})");
  // Status 200 alone is not success: a body that fails to parse uses up an attempt just as the 404
  // does.
  f.fake.PushResponse(200, "<html>not json</html>\r\n<p>\n");
  f.fake.PushResponse(200, GroupsAnswer(5, 0, R"({"Id":"rg-1","DisplayName":"web"})"));
  auto page = fetchRMGroupInfo(*f.client, "1", f.t.app());
  EXPECT_EQ(page.pages, 1);  // PageSize 0: pages of the 100 asked for
  EXPECT_TRUE(f.t.clock().Sleeps().empty());
  EXPECT_TRUE(f.t.Logged("ERROR fetchRMGroupInfo fail req:"));
  EXPECT_TRUE(f.t.Logged("ERROR fetchRMGroupInfo pageno:1 unmarshal retry:1, err:json: "));
  // Line ends in the body are logged as semicolons, with \r\n counting as one, so the entry stays
  // on a single line.
  EXPECT_TRUE(f.t.Logged("resp:<html>not json</html>;<p>;"));
}

TEST(FetchRMGroupInfoWrapper, JoinsEveryPageIntoOneTable) {
  testing::AccountFixture f;
  // Page 1: 250 groups in pages of 100; a later entry of the same id replaces the earlier.
  f.fake.PushResponse(200, GroupsAnswer(250, 100,
                                        R"({"Id":"rg-1","DisplayName":"old"},)"
                                        R"({"Id":"rg-1","DisplayName":"web"})"));
  f.fake.PushResponse(200, GroupsAnswer(250, 100, R"({"Id":"rg-2","DisplayName":"db"})"));
  f.fake.PushResponse(200, GroupsAnswer(250, 100, R"({"Id":"rg-3","DisplayName":"ops"})"));
  const RMGroupTable table = fetchRMGroupInfoWrapper(*f.client, f.t.app());
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at("rg-1").DisplayName, "web");
  EXPECT_EQ(table.at("rg-2").DisplayName, "db");
  EXPECT_EQ(table.at("rg-3").DisplayName, "ops");
  // Collected in a set, so the check does not depend on the order in which the pages were asked
  // for.
  std::set<std::string> pages;
  for (size_t i = 0; i < 3; ++i) pages.insert(f.Sent(i, "PageNumber"));
  EXPECT_EQ(pages, (std::set<std::string>{"1", "2", "3"}));
  // datalen counts entries before duplicates merge: 2 + 1 + 1 = 4, against 3 in the table.
  EXPECT_TRUE(f.t.Logged("INFO fetchRMGroupInfoWrapper group done, datalen:4"));
}

TEST(FetchRMGroupInfoWrapper, ManyPagesOnABoundedNumberOfTasks) {
  testing::AccountFixture f;
  // 20000 groups in pages of 100 make 200 pages. Each answer carries an id made from its own page
  // number, so a lost page would shrink the table and a page asked twice would raise the request
  // count.
  f.fake.SetHandler([](const http::Request& r) -> testing::FakeTransport::Reply {
    const auto page = testing::QueryParam(r.url, "PageNumber");
    return http::Response{
        200, {}, GroupsAnswer(20000, 100, R"({"Id":"rg-)" + page + R"(","DisplayName":"g"})")};
  });
  const RMGroupTable table = fetchRMGroupInfoWrapper(*f.client, f.t.app());
  EXPECT_EQ(table.size(), 200u);
  EXPECT_TRUE(table.contains("rg-1"));
  EXPECT_TRUE(table.contains("rg-200"));
  EXPECT_EQ(f.SentCount(), 200u);
}

// A total of 0 gives 0 pages, so the wrapper stops after the first request, without retrying it.
TEST(FetchRMGroupInfoWrapper, AnEmptyFirstPageGivesNoTable) {
  testing::AccountFixture f;
  f.fake.PushResponse(200, GroupsAnswer(0, 100, ""));
  EXPECT_TRUE(fetchRMGroupInfoWrapper(*f.client, f.t.app()).empty());
  EXPECT_TRUE(f.t.Logged("ERROR fetchRMGroupInfoWrapper get totolpages fail pages:0, datalen:0"));
  EXPECT_EQ(f.SentCount(), 1u);
}

}  // namespace
}  // namespace obv::resourcemanagerinfo
