#include "metrics/metrics_loader/metric_context.h"

#include <gtest/gtest.h>

#include "support/test_app.h"

namespace obv::metrics {
namespace {

TEST(MetricContext, KeysFollowTheAccountIdentity) {
  testing::TestApp t;
  auto mc = LoadConfig(
      "credential: {user_id: '1234', access_key: AK1, access_secret: s}\n"
      "serverconf: {cache_strategy: redis}\n",
      false, t.app());
  ASSERT_TRUE(mc.has_value());
  EXPECT_EQ((*mc)->cacheHostInfoHashmapKey, "1234:hostinfo_hashmapkey");
  EXPECT_EQ((*mc)->cacheHostInfoUpdateKey, "1234:hostinfo_updatekey");
  EXPECT_EQ((*mc)->cacheLogMonitorMetricMetaHashmapkey, "1234:logmonitormeta_hashmapkey");
  EXPECT_EQ((*mc)->cacheMetricMetaInfoHashmapkey, "1234:metricmetainfo_hashmapkey");
  EXPECT_EQ(BuildKeyMetricCursor(**mc, "nbx_vmk_dashboard", "CPUUtilization", t.app()),
            "cursor:1234:nbx_vmk_dashboard:CPUUtilization");
  EXPECT_TRUE(t.Logged("INFO LoadConfig userconf done"));
  EXPECT_TRUE(t.Logged("INFO LoadConfig namespaceconf done"));
  EXPECT_EQ((*mc)->ObvNmspConf.GetMetricPrefix("nbx_vmk_dashboard"), "NimbexVmk");

  auto by_key = LoadConfig("credential: {access_key: AK1, access_secret: s}\n", false, t.app());
  ASSERT_TRUE(by_key.has_value());
  EXPECT_EQ((*by_key)->cacheTagInfoHashmapKey, "AK1:taginfo_hashmapkey");
  EXPECT_EQ(BuildKeyMetricCursor(**by_key, "ns", "m", t.app()), "cursor:AK1:ns:m");
}

TEST(MetricContext, LoadFailureIsLoggedWithSecretsMasked) {
  testing::TestApp t;
  auto mc =
      LoadConfig("credential: {access_key: AK1, access_secret: hush}\nserverconf: {port: 0}\n",
                 false, t.app());
  ASSERT_FALSE(mc.has_value());
  EXPECT_EQ(mc.error().text(), "LoadObvConfContent port number invalid");
  EXPECT_TRUE(t.Logged("ERROR LoadConfig load yaml fail input:"));
  for (const auto& l : t.Lines()) EXPECT_EQ(l.find("hush"), std::string::npos) << l;
}

TEST(MetricContext, ServiceEndpointIsGuarded) {
  MetricContext mc;
  mc.SetServiceEndpoint("a");
  EXPECT_EQ(mc.ServiceEndpoint(), "a");
}

}  // namespace
}  // namespace obv::metrics
