/*
 * Drives the metadata refresh against a scripted transport: a test queues raw HTTP answers, runs
 * the refresh, then checks the requests sent, the table published through the shared reference and
 * the log lines. Answers are used up in the order they were pushed, so the queue has to match the
 * exact sequence of calls, client retries included. Time comes from the test clock, which moves
 * only when a test advances it.
 */
#include "metrics/metricmetainfo/metric_meta_refresh.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/account_fixture.h"

namespace obv::metrics {
namespace {

// The total is independent of the entries listed, so a test can claim 1200 metrics while sending
// two. Doubled braces are fmt's escape for literal ones.
std::string Page(int64_t total, const std::vector<std::pair<std::string, std::string>>& metrics) {
  std::string list;
  for (const auto& [name, periods] : metrics) {
    if (!list.empty()) list += ",";
    list += fmt::format(
        R"({{"MetricName":"{}","Namespace":"nbx_qdb_dashboard","Periods":"{}","Statistics":"Average"}})",
        name, periods);
  }
  return fmt::format(
      R"({{"Code":200,"Success":true,"TotalCount":{},"Resources":{{"Resource":[{}]}}}})", total,
      list);
}

class MetricMetaRefresh : public ::testing::Test {
 protected:
  // Must stay the first member: the references below bind into it, and members are initialised in
  // declaration order.
  testing::AccountFixture f{"1"};
  testing::TestApp& t = f.t;
  testing::FakeTransport& fake = f.fake;
  metrics_meta::MetricMetaRef& meta = f.mc.MMInfo;
};

TEST_F(MetricMetaRefresh, PagesThroughTheListAndPublishesOneTable) {
  // At 500 entries a page, a total of 1200 makes three pages: 500, 500 and 200.
  fake.PushResponse(200, Page(1200, {{"a", "60"}, {"b", "60"}}));
  fake.PushResponse(500, R"({"Code":"InternalError","Message":"x"})");  // page 2 fails: left out
  fake.PushResponse(500, R"({"Code":"InternalError","Message":"x"})");  // (the client's own retry)
  fake.PushResponse(200,
                    Page(1200, {{"c", "300"}, {"a", "15,60"}}));  // page 3; "a" again: later wins
  queryMetricMetaWrapper(f.env(), meta);

  const auto reqs = fake.Requests();
  // Page 1 once, page 2 twice because of the retry, page 3 once; hence page 3 is request index 3.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_NE(reqs[0].url.find("PageNumber=1"), std::string::npos);
  EXPECT_NE(reqs[0].url.find("PageSize=500"), std::string::npos);
  EXPECT_NE(reqs[3].url.find("PageNumber=3"), std::string::npos);
  EXPECT_NE(reqs[0].url.find("Action=DescribeMetricMetaList"), std::string::npos);

  const auto table = meta.Load();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->Find("nbx_qdb_dashboard", "a")->Periods, "15,60");
  EXPECT_TRUE(table->Find("nbx_qdb_dashboard", "b"));
  EXPECT_TRUE(table->Find("nbx_qdb_dashboard", "c"));
}

TEST_F(MetricMetaRefresh, NoPagesKeepsThePreviousTable) {
  auto previous = std::make_shared<metrics_meta::MetricMetaInfo>();
  meta.Store(previous);
  fake.PushResponse(200, Page(0, {}));
  queryMetricMetaWrapper(f.env(), meta);
  // Compares shared pointers, so publishing a new table with equal contents would fail here too.
  EXPECT_EQ(meta.Load(), previous);
  EXPECT_TRUE(t.Logged("ERROR queryMetricMetaWrapper totalpages < 0: 0"));

  fake.PushResponse(200, "not json");
  queryMetricMetaWrapper(f.env(), meta);
  EXPECT_EQ(meta.Load(), previous);
  EXPECT_TRUE(t.Logged("ERROR queryMetricMetaInner decode fail err:"));
}

TEST_F(MetricMetaRefresh, RefreshesAtMostHourly) {
  // A total of exactly 500 fits one page, so each refresh that really runs adds one request.
  fake.PushResponse(200, Page(500, {{"a", "60"}}));
  FetchMetricMetaInfo(f.env(), meta);
  t.clock().Advance(std::chrono::minutes(59));
  FetchMetricMetaInfo(f.env(), meta);
  EXPECT_EQ(fake.Requests().size(), 1u);
  EXPECT_TRUE(t.Logged("INFO FetchMetricMetaInfo skip update local cache metricmetainfo"));
  // 59 + 1 minutes makes exactly one hour, and the refresh is already due at that point.
  t.clock().Advance(std::chrono::minutes(1));
  fake.PushResponse(200, Page(500, {{"a", "60"}}));
  FetchMetricMetaInfo(f.env(), meta);
  EXPECT_EQ(fake.Requests().size(), 2u);
  EXPECT_TRUE(t.Logged("INFO FetchMetricMetaInfo done time_usage"));
}

}  // namespace
}  // namespace obv::metrics
