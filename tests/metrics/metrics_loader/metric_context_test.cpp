/*
 * Covers the shared context object that loading a configuration produces: the key names it holds
 * for one account, the rules loaded with it, and the endpoint it keeps apart from the
 * configuration. Each test loads a small YAML text and reads the context through the returned
 * pointer, so no collector is needed. A failed load yields an error in place of a context, and its
 * log output must not give away the secret.
 */
#include "metrics/metrics_loader/metric_context.h"

#include <gtest/gtest.h>

#include "support/collector_fixture.h"
#include "support/test_app.h"

namespace obv::metrics {
namespace {

TEST(MetricContext, KeysFollowTheAccountIdentity) {
  testing::TestApp t;
  auto mc =
      testing::LoadContext(t,
                           "credential: {user_id: '1234', access_key: AK1, access_secret: s}\n"
                           "serverconf: {cache_strategy: redis}\n");
  ASSERT_TRUE(mc.has_value());
  // Each key is the account identity, a colon and a fixed suffix, which keeps accounts that share
  // one cache from overwriting each other's entries.
  EXPECT_EQ((*mc)->cacheHostInfoHashmapKey, "1234:hostinfo_hashmapkey");
  EXPECT_EQ((*mc)->cacheHostInfoUpdateKey, "1234:hostinfo_updatekey");
  EXPECT_EQ((*mc)->cacheLogMonitorMetricMetaHashmapkey, "1234:logmonitormeta_hashmapkey");
  EXPECT_EQ((*mc)->cacheMetricMetaInfoHashmapkey, "1234:metricmetainfo_hashmapkey");
  // Cursor keys put the identity second, after the word cursor, followed by namespace and metric.
  EXPECT_EQ(BuildKeyMetricCursor(getUniqueKeyForUserIdentityData((*mc)->ObvProdConf.credential),
                                 "nbx_vmk_dashboard", "CPUUtilization"),
            "cursor:1234:nbx_vmk_dashboard:CPUUtilization");
  EXPECT_TRUE(t.Logged("INFO LoadConfig userconf done"));
  EXPECT_TRUE(t.Logged("INFO LoadConfig namespaceconf done"));
  EXPECT_EQ((*mc)->ObvNmspConf.GetMetricPrefix("nbx_vmk_dashboard"), "NimbexVmk");

  auto by_key = testing::LoadContext(t, "credential: {access_key: AK1, access_secret: s}\n");
  ASSERT_TRUE(by_key.has_value());
  // This YAML has no user_id, so the identity falls back to the access key AK1.
  EXPECT_EQ((*by_key)->cacheTagInfoHashmapKey, "AK1:taginfo_hashmapkey");
  EXPECT_EQ(BuildKeyMetricCursor(getUniqueKeyForUserIdentityData((*by_key)->ObvProdConf.credential),
                                 "ns", "m"),
            "cursor:AK1:ns:m");
}

TEST(MetricContext, LoadFailureIsLoggedWithSecretsMasked) {
  testing::TestApp t;
  auto mc = testing::LoadContext(
      t, "credential: {access_key: AK1, access_secret: hush}\nserverconf: {port: 0}\n");
  // ASSERT stops the test here, because reading the error of a successful load would not be valid.
  ASSERT_FALSE(mc.has_value());
  EXPECT_EQ(mc.error().text(), "LoadObvConfContent port number invalid");
  EXPECT_TRUE(t.Logged("ERROR LoadConfig load yaml fail input:"));
  // The secret is a word that occurs nowhere else in the input, so a hit can only mean that
  // masking failed.
  for (const auto& l : t.Lines()) EXPECT_EQ(l.find("hush"), std::string::npos) << l;
}

TEST(MetricContext, ServiceEndpointStartsAsConfiguredAndIsRewrittenApart) {
  testing::TestApp t;
  auto mc = testing::LoadContext(t,
                                 "credential: {access_key: AK1, access_secret: s}\n"
                                 "serverconf: {service_endpoint: export.example}\n");
  ASSERT_TRUE(mc.has_value());
  // Before any Set, the live endpoint equals the configured one.
  EXPECT_EQ((*mc)->endpoint.Get(), "export.example");
  (*mc)->endpoint.Set("api.example");
  EXPECT_EQ((*mc)->endpoint.Get(), "api.example");
  // The configured value has to survive the change, so code that needs the original setting can
  // still read it.
  EXPECT_EQ((*mc)->ObvProdConf.serverconf.service_endpoint, "export.example");
}

}  // namespace
}  // namespace obv::metrics
