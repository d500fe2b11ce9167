/*
 * Checks how detection tasks are fetched page by page and stored with a target built from each
 * task's embedded JSON. The tests go from the inside out: first the target alone, then the fetch
 * of one page, then the refresh that reads the page total from page one and asks for the rest.
 * Canned answers stand in for the service, and the results are read back from the task cache, the
 * recorded requests and the log. A failed page is reported as -1 and is not tried again.
 */
#include "metrics/detectinfo/detect_info.h"

#include <gtest/gtest.h>

#include <set>

#include "metrics/cache/info_cache.h"
#include "support/account_fixture.h"

namespace obv::detectinfo {
namespace {

using testing::AccountFixture;
using testing::Json200;
using testing::QueryParam;

// The target is uri followed directly by host, so /ping and h1 give /pingh1. Other fields such as
// port are ignored, a uri that is not a string counts as absent, and the names are case-sensitive,
// so URI does not match. Empty text and null give an empty target, while an array or broken JSON
// is an error.
TEST(DetectTarget, UriThenHostWithoutSeparator) {
  struct Case {
    const char* data;
    const char* target;  // nullptr: an error
  } cases[] = {
      {R"({"uri":"/ping","host":"h1"})", "/pingh1"},
      {R"({"host":"h1","port":80})", "h1"},
      {R"({"uri":"/only"})", "/only"},
      {R"({"uri":5,"host":"h2"})", "h2"},
      {R"({"URI":"/x","host":"h3"})", "h3"},
      {"", ""},
      {"null", ""},
      {"[1,2]", nullptr},
      {"{broken", nullptr},
  };
  for (const auto& c : cases) {
    auto t = DetectTarget(c.data);
    if (c.target == nullptr) {
      EXPECT_FALSE(t.has_value()) << c.data;
    } else {
      ASSERT_TRUE(t.has_value()) << c.data;
      EXPECT_EQ(*t, c.target) << c.data;
    }
  }
}

// Builds a one-page answer around the given task objects. Total is fixed at 5 whatever the tasks
// are, so only PageTotal can steer the paging.
std::string DetectAnswer(int page_total, bool success, const std::string& tasks) {
  // Doubled braces are literal braces to fmt, and a bool is printed as true or false, which is
  // valid JSON.
  return fmt::format(
      R"({{"RequestId":"D1","ErrorCode":200,"Success":{},"PageNumber":1,"PageSize":300,"PageTotal":{},"Total":5,"TaskList":{{"NodeTaskConfig":[{}]}}}})",
      success, page_total, tasks);
}

TEST(FetchDetectInfo, StoresTasksWithTheirTargets) {
  AccountFixture f;
  // JsonData is JSON inside a JSON string, so it takes a second decoding. The second task has an
  // array-like text there, which makes that step fail.
  f.fake.PushResponse(200, DetectAnswer(2, true, R"(
    {"Id":101,"TaskType":"PING","TaskName":"ping-h1","GroupId":5,"GroupName":"edge",
     "JsonData":"{\"uri\":\"/ping\",\"host\":\"h1\"}"},
    {"Id":102,"TaskType":"HTTP","TaskName":"broken","GroupId":6,"GroupName":"core",
     "JsonData":"[not an object]"})"));
  // The result is the PageTotal of the answer, not the number of tasks stored.
  EXPECT_EQ(fetchDetectInfo(f.t.app(), f.mc.stores.gCacheDetctInfo, *f.client, "1", "300"), 2);
  auto a = metrics::gCacheUniInfoLoad(f.mc.stores.gCacheDetctInfo, "101");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->TaskTarget, "/pingh1");
  EXPECT_EQ(a->TaskType, "PING");
  EXPECT_EQ(a->TaskName, "ping-h1");
  // Numeric ids become text, both here and in the cache key 101.
  EXPECT_EQ(a->GroupId, "5");
  EXPECT_EQ(a->GroupName, "edge");
  auto b = metrics::gCacheUniInfoLoad(f.mc.stores.gCacheDetctInfo, "102");
  ASSERT_TRUE(b);
  // A target that cannot be read costs the task only its target: it is still stored, and the error
  // is logged.
  EXPECT_EQ(b->TaskTarget, "");
  EXPECT_TRUE(f.t.Logged("ERROR fetchDetectInfo unmarshal jsondata fail err:json: "));
  EXPECT_EQ(f.Sent(0, "Action"), "TaskConfigList");
  EXPECT_EQ(f.Sent(0, "Version"), "2018-03-08");
  EXPECT_EQ(f.Sent(0, "PageNumber"), "1");
  EXPECT_EQ(f.Sent(0, "PageSize"), "300");
  EXPECT_TRUE(f.t.Logged(
      "INFO fetchDetectInfo requestid:D1, errcode:200, succ:true, pageno:1, pagetotal:2, "
      "pagesize:300, total:5"));
}

// In the first case the HTTP status and ErrorCode are both 200, and Success alone makes it a
// failure. The last case shows that line breaks of a bad body are logged as semicolons, \r\n as a
// single one, which keeps the entry on one line.
TEST(FetchDetectInfo, EveryFailureIsOneAttemptAndMinusOne) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* line;
  } cases[] = {
      {"not a success", 200, DetectAnswer(1, false, R"({"Id":1})"),
       "ERROR fetchDetectInfo biz err requestid:D1"},
      {"throttled", 400, R"({"Code":"Throttling.User","Message":"slow"})",
       "ERROR fetchDetectInfo fail req:"},
      {"other 2xx", 202, "{}", "ERROR fetchDetectInfo http status:202"},
      {"not json", 200, "<html>", "ERROR fetchDetectInfo unmarshal err:[json: "},
      {"not json, on lines", 200, "<html>\r\n<body>\n", "],resp:[<html>;<body>;]"},
  };
  for (const auto& c : cases) {
    AccountFixture f;
    f.fake.PushResponse(c.status, c.body);
    // A good answer waits behind the bad one. A retry would consume it, return 1 and store task 1,
    // so the three checks below would all notice.
    f.fake.PushResponse(200, DetectAnswer(1, true, R"({"Id":1})"));
    EXPECT_EQ(fetchDetectInfo(f.t.app(), f.mc.stores.gCacheDetctInfo, *f.client, "1", "300"), -1)
        << c.name;
    EXPECT_EQ(f.SentCount(), 1u) << c.name;
    EXPECT_FALSE(metrics::gCacheUniInfoLoad(f.mc.stores.gCacheDetctInfo, "1")) << c.name;
    EXPECT_TRUE(f.t.Logged(c.line)) << c.name;
  }
}

TEST(FetchDetectInfo, OnePageOrMany) {
  AccountFixture one;
  one.fake.PushResponse(200, DetectAnswer(1, true, R"({"Id":7,"TaskName":"solo"})"));
  config::ObvProduct p;
  p.namespace_ = "nbx_obv_detect";
  FetchDetectInfo(one.env(), one.mc.stores.gCacheDetctInfo, p);
  EXPECT_EQ(one.SentCount(), 1u);
  EXPECT_TRUE(metrics::gCacheUniInfoLoad(one.mc.stores.gCacheDetctInfo, "7"));
  EXPECT_TRUE(one.t.Logged("INFO fetchDetectInfoWrapper userid:1234 totalpages:1"));
  EXPECT_TRUE(one.t.Logged(
      "INFO FetchDetectInfo check local key:[1234:detectinfo_updatekey:nbx_obv_detect], "
      "flag:[true]"));

  AccountFixture many;
  // Answers by the requested page instead of by a queue, so the order of the requests does not
  // matter. Each page holds one task whose id is the page number, which shows below that every
  // page was stored.
  many.fake.SetHandler([](const http::Request& r) -> testing::FakeTransport::Reply {
    const auto page = QueryParam(r.url, "PageNumber");
    return Json200(DetectAnswer(3, true, R"({"Id":)" + page + "}"));
  });
  FetchDetectInfo(many.env(), many.mc.stores.gCacheDetctInfo, p);
  // A set, because only the pages asked for count, not their order.
  std::set<std::string> pages;
  for (const auto& r : many.fake.Requests()) pages.insert(QueryParam(r.url, "PageNumber"));
  EXPECT_EQ(pages, (std::set<std::string>{"1", "2", "3"}));
  for (const char* id : {"1", "2", "3"}) {
    EXPECT_TRUE(metrics::gCacheUniInfoLoad(many.mc.stores.gCacheDetctInfo, id)) << id;
  }

  AccountFixture other;
  p.namespace_ = "nbx_networkmonitor";
  FetchDetectInfo(other.env(), other.mc.stores.gCacheDetctInfo, p);
  // A product with another namespace must not cause even the first page to be fetched.
  EXPECT_EQ(other.SentCount(), 0u);
}

}  // namespace
}  // namespace obv::detectinfo
