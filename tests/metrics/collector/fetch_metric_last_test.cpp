/*
 * Checks the free functions that take a MetricContext: merging the account id into dimension JSON,
 * and a collection run that ends for want of a user id. The end of the run is read from the shared
 * gStopDone, the rest from the test app's log lines.
 */
#include "metrics/collector/fetch_metric_last.h"

#include <gtest/gtest.h>

#include "support/test_app.h"

namespace obv::metrics {
namespace {

TEST(MergeDimension, SetsTheAccountId) {
  testing::TestApp t;
  MetricContext mc;
  mc.ObvProdConf.credential.user_id = "1234";
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", R"({"userId":"1234"})"},
      {R"({"instanceId":"i-1"})", R"({"instanceId":"i-1","userId":"1234"})"},
      {R"({"userId":"999","b":[1,2],"a":{"x":true}})",
       R"({"a":{"x":true},"b":[1,2],"userId":"1234"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeDimension(mc, c.in, t.app()), c.out) << c.in;

  mc.ObvProdConf.credential.user_id = "";
  EXPECT_EQ(mergeDimension(mc, R"({"b":1})", t.app()), R"({"b":1})");  // unchanged without an id
}

TEST(FetchMetricLast, WithoutCredentialReportsItsEndAtOnce) {
  testing::TestApp t;
  MetricContext mc;
  mc.ObvProdConf.credential.access_key = "AK";
  mc.ObvProdConf.credential.access_secret = "secret-value";
  // The count is taken first because gStopDone outlives a single test, so the difference of one is
  // what shows this run's report.
  const size_t before = gStopDone.Reports();
  FetchMetricLast(mc, t.app());
  EXPECT_EQ(gStopDone.Reports(), before + 1);
  EXPECT_TRUE(t.Logged("ERROR FetchMetricLast user info empty uid:, ak:AK, sk:******"));
  EXPECT_TRUE(t.Logged("INFO FetchMetricLast time_usage"));
  for (const auto& l : t.Lines()) EXPECT_EQ(l.find("secret-value"), std::string::npos);
}

}  // namespace
}  // namespace obv::metrics
