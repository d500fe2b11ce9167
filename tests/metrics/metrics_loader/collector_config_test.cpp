/*
 * Checks what loading a YAML configuration yields: cache and cursor keys derived from the account,
 * namespace rules, masked error logs and a service endpoint that can change at run time. The first
 * two tests look at the loaded value directly, while the last hands it to a collector and works
 * through that. Keys must stay stable, since they are what stored cache entries and cursors are
 * found by.
 */
#include "metrics/metrics_loader/collector_config.h"

#include <gtest/gtest.h>

#include "support/collector_fixture.h"
#include "support/fake_transport.h"
#include "support/test_app.h"

namespace obv::metrics {
namespace {

TEST(LoadConfig, KeysFollowTheAccountIdentity) {
  testing::TestApp t;
  auto mc =
      testing::LoadContext(t,
                           "credential: {user_id: '1234', access_key: AK1, access_secret: s}\n"
                           "serverconf: {cache_strategy: redis}\n");
  ASSERT_TRUE(mc.has_value());
  // With both a user_id and an access key given, the user_id becomes the prefix.
  EXPECT_EQ(mc->keys.cacheHostInfoHashmapKey, "1234:hostinfo_hashmapkey");
  EXPECT_EQ(mc->keys.cacheHostInfoUpdateKey, "1234:hostinfo_updatekey");
  EXPECT_EQ(mc->keys.cacheLogMonitorMetricMetaHashmapkey, "1234:logmonitormeta_hashmapkey");
  EXPECT_EQ(mc->keys.cacheMetricMetaInfoHashmapkey, "1234:metricmetainfo_hashmapkey");
  EXPECT_EQ(BuildKeyMetricCursor(getUniqueKeyForUserIdentityData(mc->conf.credential),
                                 "nbx_vmk_dashboard", "CPUUtilization"),
            "cursor:1234:nbx_vmk_dashboard:CPUUtilization");
  EXPECT_TRUE(t.Logged("INFO LoadConfig userconf done"));
  EXPECT_TRUE(t.Logged("INFO LoadConfig namespaceconf done"));
  // The YAML lists no products, so this prefix comes from the namespace rules loaded alongside it.
  EXPECT_EQ(mc->rules.GetMetricPrefix("nbx_vmk_dashboard"), "NimbexVmk");

  auto by_key = testing::LoadContext(t, "credential: {access_key: AK1, access_secret: s}\n");
  ASSERT_TRUE(by_key.has_value());
  // Without a user_id the access key takes its place, in cache keys and cursor keys alike.
  EXPECT_EQ(by_key->keys.cacheTagInfoHashmapKey, "AK1:taginfo_hashmapkey");
  EXPECT_EQ(
      BuildKeyMetricCursor(getUniqueKeyForUserIdentityData(by_key->conf.credential), "ns", "m"),
      "cursor:AK1:ns:m");
}

TEST(LoadConfig, LoadFailureIsLoggedWithSecretsMasked) {
  testing::TestApp t;
  auto mc = testing::LoadContext(
      t, "credential: {access_key: AK1, access_secret: hush}\nserverconf: {port: 0}\n");
  // Port 0 is refused, which makes the whole load fail and sends the input to the log.
  ASSERT_FALSE(mc.has_value());
  EXPECT_EQ(mc.error().text(), "LoadObvConfContent port number invalid");
  EXPECT_TRUE(t.Logged("ERROR LoadConfig load yaml fail input:"));
  // Every line is searched, not just the error, because the failure message includes the
  // configuration that holds the secret.
  for (const auto& l : t.Lines()) EXPECT_EQ(l.find("hush"), std::string::npos) << l;
}

TEST(LoadConfig, ServiceEndpointStartsAsConfiguredAndIsRewrittenApart) {
  testing::TestApp t;
  auto mc = testing::LoadContext(t,
                                 "credential: {access_key: AK1, access_secret: s}\n"
                                 "serverconf: {service_endpoint: export.example}\n");
  ASSERT_TRUE(mc.has_value());
  testing::FakeTransport fake;
  // The loaded value is moved into the collector, so from here on it is read only through the
  // collector.
  auto collector = testing::MakeCollector(t, std::move(*mc), fake);
  auto& endpoint = collector->pull_env().endpoint;
  EXPECT_EQ(endpoint.Get(), "export.example");
  endpoint.Set("api.example");
  EXPECT_EQ(endpoint.Get(), "api.example");
  // Set changes the live endpoint alone; the configuration keeps the value it was loaded with.
  EXPECT_EQ(collector->conf().serverconf.service_endpoint, "export.example");
}

}  // namespace
}  // namespace obv::metrics
