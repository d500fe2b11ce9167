#include "metrics/taskinfo/task_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "metrics/cache/info_cache.h"
#include "support/account_fixture.h"

namespace obv::taskinfo {
namespace {

using namespace std::chrono_literals;
using testing::AccountFixture;
using testing::Json200;
using testing::QueryParam;

std::string SitesAnswer(int total, const std::string& list) {
  return R"({"Code":"200","RequestId":"S1","TotalCount":)" + std::to_string(total) +
         R"(,"SiteMonitors":{"SiteMonitor":[)" + list + "]}}";
}

TEST(TaskPageCount, PagesOfTwoHundred) {
  EXPECT_EQ(TaskPageCount(450, 200), 3);
  EXPECT_EQ(TaskPageCount(200, 200), 1);
  EXPECT_EQ(TaskPageCount(201, 200), 2);
  EXPECT_EQ(TaskPageCount(0, 200), 0);
  EXPECT_EQ(TaskPageCount(-1, 200), 0);
}

TEST(FetchNetworkmonitorTaskInfoInner, StoresTasksAndReturnsTheTotal) {
  AccountFixture f;
  f.fake.PushResponse(200, SitesAnswer(450, R"(
    {"TaskId":"t-1","TaskName":"home","Address":"https://www.example.test","TaskType":"HTTP"},
    {"TaskId":"t-2","TaskName":"ping","Address":"10.0.0.1"})"));
  const auto [total, err] = fetchNetworkmonitorTaskInfoInner(
      f.t.app(), f.mc.stores.gCacheNetworkmonitorTaskinfo, *f.client, "nbx_networkmonitor", 2, 200);
  EXPECT_EQ(total, 450);
  EXPECT_FALSE(err);
  auto t = metrics::gCacheUniInfoLoad(f.mc.stores.gCacheNetworkmonitorTaskinfo, "t-1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->TaskName, "home");
  EXPECT_EQ(t->Address, "https://www.example.test");
  EXPECT_TRUE(metrics::gCacheUniInfoLoad(f.mc.stores.gCacheNetworkmonitorTaskinfo, "t-2"));
  EXPECT_EQ(f.Sent(0, "Action"), "DescribeSiteMonitorList");
  EXPECT_EQ(f.Sent(0, "Version"), "2019-01-01");
  EXPECT_EQ(f.Sent(0, "Page"), "2");
  EXPECT_EQ(f.Sent(0, "PageSize"), "200");
  EXPECT_EQ(f.Sent(0, "TaskType"), "<absent>");
  EXPECT_TRUE(
      f.t.Logged("INFO fetchNetworkmonitorTaskInfoInner succ id:routid-1700000000000000000_2, "
                 "output_len:[2], requestId:S1"));
  EXPECT_TRUE(f.t.Logged("INFO fetchNetworkmonitorTaskInfoInner mctx time_usage "));
}

TEST(FetchNetworkmonitorTaskInfoInner, RetriesThrottlingAndStatusButNotDecoding) {
  AccountFixture f;
  f.Throttle();
  f.fake.PushResponse(204, std::string(300, 'x'));
  f.fake.PushResponse(200, SitesAnswer(1, ""));
  auto [total, err] = fetchNetworkmonitorTaskInfoInner(
      f.t.app(), f.mc.stores.gCacheNetworkmonitorTaskinfo, *f.client, "nbx_networkmonitor", 1, 200);
  EXPECT_EQ(total, 1);
  EXPECT_EQ(f.t.clock().Sleeps(), (std::vector<std::chrono::nanoseconds>{500ms, 100ms}));
  EXPECT_TRUE(
      f.t.Logged("ERROR fetchNetworkmonitorTaskInfoInner throttling error, retry id:routid-"));
  EXPECT_TRUE(f.t.Logged(", status:204, requestId:" + std::string(200, 'x')));
  EXPECT_FALSE(f.t.Logged(std::string(201, 'x')));

  AccountFixture g;
  g.fake.PushResponse(200, "{\"TotalCount\":\r\n\"many\"}\n");
  std::tie(total, err) = fetchNetworkmonitorTaskInfoInner(
      g.t.app(), g.mc.stores.gCacheNetworkmonitorTaskinfo, *g.client, "nbx_networkmonitor", 1, 200);
  EXPECT_EQ(total, -1);
  EXPECT_TRUE(err);
  EXPECT_EQ(g.SentCount(), 1u);
  EXPECT_TRUE(g.t.Logged("ERROR fetchNetworkmonitorTaskInfoInner unmarshal fail, id:routid-"));
  EXPECT_TRUE(g.t.Logged("respString:{\"TotalCount\":;\"many\"};"));

  AccountFixture h;
  for (int i = 0; i < 6; ++i) h.fake.PushResponse(500, "{}");
  std::tie(total, err) = fetchNetworkmonitorTaskInfoInner(
      h.t.app(), h.mc.stores.gCacheNetworkmonitorTaskinfo, *h.client, "nbx_networkmonitor", 1, 200);
  EXPECT_EQ(total, -1);
  ASSERT_TRUE(err);
  EXPECT_EQ(h.SentCount(), 6u);  // the client retries a 5xx once on its own
}

// `total` tasks, answered per page; every answer names its page in its one task.
void ServeSites(AccountFixture& f, int total) {
  f.fake.SetHandler([total](const http::Request& r) -> testing::FakeTransport::Reply {
    const auto page = QueryParam(r.url, "Page");
    return Json200(SitesAnswer(total, R"({"TaskId":"t-p)" + page + R"(","TaskName":"n)" + page +
                                          R"(","Address":"a)" + page + R"("})"));
  });
}

TEST(FetchNetworkmonitorTaskInfo, EveryPageOfEitherNamespace) {
  for (const char* ns : {"nbx_networkmonitor", "nbx_networkmonitor_browser"}) {
    AccountFixture f;
    ServeSites(f, 450);
    config::ObvProduct p;
    p.namespace_ = ns;
    FetchNetworkmonitorTaskInfo(f.env(), f.mc.stores.gCacheNetworkmonitorTaskinfo, p);
    std::set<std::string> pages;
    const bool browser = std::string(ns) == "nbx_networkmonitor_browser";
    for (const auto& r : f.fake.Requests()) {
      pages.insert(QueryParam(r.url, "Page"));
      EXPECT_EQ(QueryParam(r.url, "TaskType"), browser ? "BROWSER" : "<absent>") << ns;
    }
    EXPECT_EQ(pages, (std::set<std::string>{"1", "2", "3"})) << ns;
    EXPECT_TRUE(metrics::gCacheUniInfoLoad(f.mc.stores.gCacheNetworkmonitorTaskinfo, "t-p3"));
    EXPECT_TRUE(
        f.t.Logged("INFO fetchNetworkmonitorTaskInfoWrapper current idx:3, total:450, pages:3"));
    EXPECT_TRUE(f.t.Logged("INFO fetchNetworkmonitorTaskInfoWrapper done"));
    EXPECT_TRUE(f.t.Logged(std::string("INFO FetchNetworkmonitorTaskInfo check local key:[1234:"
                                       "taskinfo_updatekey:") +
                           ns + "], flag:[true]"));
  }
  AccountFixture one;
  ServeSites(one, 200);
  config::ObvProduct p;
  p.namespace_ = "nbx_networkmonitor";
  fetchNetworkmonitorTaskInfoWrapper(one.env(), one.mc.stores.gCacheNetworkmonitorTaskinfo, p);
  EXPECT_EQ(one.SentCount(), 1u);

  AccountFixture other;
  p.namespace_ = "nbx_obv_detect";
  FetchNetworkmonitorTaskInfo(other.env(), other.mc.stores.gCacheNetworkmonitorTaskinfo, p);
  EXPECT_EQ(other.SentCount(), 0u);
}

TEST(FetchNetworkmonitorTaskInfo, AFailedFirstPageEndsTheRefresh) {
  AccountFixture f;
  f.fake.PushResponse(200, "<no json>");
  config::ObvProduct p;
  p.namespace_ = "nbx_networkmonitor";
  fetchNetworkmonitorTaskInfoWrapper(f.env(), f.mc.stores.gCacheNetworkmonitorTaskinfo, p);
  EXPECT_EQ(f.SentCount(), 1u);
  EXPECT_TRUE(f.t.Logged("ERROR fetchNetworkmonitorTaskInfoWrapper init totalcnt err:json: "));
  EXPECT_TRUE(f.t.Logged("INFO fetchNetworkmonitorTaskInfoWrapper time_usage "));
}

}  // namespace
}  // namespace obv::taskinfo
