/*
 * Checks that the account id is merged into a metric's dimension JSON, and that collection with
 * keys but no user id stops by itself before sending a request. The collector runs against a fake
 * transport and a test app, whose recorded requests and log lines are what the checks read.
 */
#include "metrics/collector/collector.h"

#include <gtest/gtest.h>

#include "support/collector_fixture.h"
#include "support/fake_transport.h"
#include "support/test_app.h"

namespace obv::metrics {
namespace {

TEST(MergeDimension, SetsTheAccountId) {
  testing::TestApp t;
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", R"({"userId":"1234"})"},
      {R"({"instanceId":"i-1"})", R"({"instanceId":"i-1","userId":"1234"})"},
      {R"({"userId":"999","b":[1,2],"a":{"x":true}})",
       R"({"a":{"x":true},"b":[1,2],"userId":"1234"})"},
  };
  // In the third row the id 1234 replaces 999 and the keys come out sorted: a, b, userId.
  for (const auto& c : cases) EXPECT_EQ(mergeDimension("1234", c.in, t.app()), c.out) << c.in;

  EXPECT_EQ(mergeDimension("", R"({"b":1})", t.app()), R"({"b":1})");  // unchanged without an id
}

TEST(FetchMetricLast, WithoutCredentialEndsAtOnce) {
  testing::TestApp t;
  testing::FakeTransport fake;
  CollectorConfig config;
  config.conf.credential.access_key = "AK";
  config.conf.credential.access_secret = "secret-value";
  auto collector = testing::MakeCollector(t, std::move(config), fake);
  collector->FetchMetricLast();  // returns without a stop request
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_TRUE(t.Logged("ERROR FetchMetricLast user info empty uid:, ak:AK, sk:******"));
  EXPECT_TRUE(t.Logged("INFO FetchMetricLast time_usage"));
  for (const auto& l : t.Lines()) EXPECT_EQ(l.find("secret-value"), std::string::npos);
}

}  // namespace
}  // namespace obv::metrics
