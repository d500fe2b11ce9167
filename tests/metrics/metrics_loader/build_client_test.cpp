/*
 * Checks that a client built from an account's configuration carries the right timeouts, retry
 * count, scheme, proxy and token. Most tests build a client, send one call through the fake
 * transport and inspect the recorded request, because that is where the settings take effect. The
 * fixture's configuration is the shared starting point; a test changes it before building the
 * client.
 */
#include "metrics/metrics_loader/build_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "sdk/sdk.h"
#include "sdk/sdk_test_support.h"
#include "support/account_state.h"
#include "support/fake_transport.h"
#include "support/test_app.h"

namespace obv::metrics {
namespace {

using testing::RawParam;

class BuildClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the usual proxy variables, in both spellings, so that the proxies expected below come
    // from the configuration and not from the machine running the tests.
    for (const char* v :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(v);
    }
    auto& conf = mc.ObvProdConf;
    conf.credential = {"1234", "AKIDexample01", "secret", "rg-central-1", ""};
    // The two proxies have different names so that a request shows which setting was picked for
    // its scheme.
    conf.serverconf.http_proxy = "http://plain-proxy:3128";
    conf.serverconf.https_proxy = "http://tls-proxy:3128";
    conf.cloud.connect_to = "127.0.0.1:9";
  }
  // Sends one fixed call and returns the request as the transport saw it. No answer is queued, so
  // it relies on the fake's default answer being a success. The host is the same for each caller,
  // whatever endpoint the account has.
  http::Request SendOne(sdk::Client& c) {
    sdk::CommonRequest req;
    req.Method = "POST";
    req.Domain = "export.monitor.test.example";
    req.Version = "2019-01-01";
    req.ApiName = "Cursor";
    auto r = c.ProcessCommonRequest(req);
    EXPECT_TRUE(r.has_value());
    return fake.Requests().back();
  }

  testing::TestApp t;
  testing::FakeTransport fake;
  testing::AccountState mc;
};

TEST_F(BuildClientTest, ExporterSettings) {
  auto c = mc.BuildClient(mc.ObvProdConf.credential, false, t.app(), fake);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->GetConnectTimeout(), std::chrono::seconds(7));
  EXPECT_EQ((*c)->GetReadTimeout(), std::chrono::seconds(7));
  EXPECT_EQ((*c)->GetConfig().MaxRetryTime, 1);
  const auto sent = SendOne(**c);
  EXPECT_EQ(sent.timeout, std::chrono::seconds(7));
  EXPECT_EQ(sent.connect_timeout, std::chrono::seconds(7));
  EXPECT_TRUE(sent.url.starts_with("https://export.monitor.test.example/?")) << sent.url;
  EXPECT_EQ(sent.connect_to, "127.0.0.1:9");
  EXPECT_EQ(sent.proxy, "http://tls-proxy:3128");
  EXPECT_EQ(RawParam(sent.url, "SecurityToken"), "<absent>");
  EXPECT_EQ(RawParam(sent.url, "RegionId"), "rg-central-1");

  // Two server failures: one retry, then the error.
  fake.PushResponse(503);
  // The 200 queued after this must stay unused: reaching it would turn the call into a success and
  // reveal a second retry.
  fake.PushResponse(503);
  fake.PushResponse(200);
  sdk::CommonRequest req;
  req.Domain = "x.test.example";
  auto r = (*c)->ProcessCommonRequest(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().HttpStatus(), 503);
  // One request from SendOne above, plus the first try and the single retry here.
  EXPECT_EQ(fake.Requests().size(), 3u);
}

TEST_F(BuildClientTest, SecurityTokenAndPlainScheme) {
  auto cred = mc.ObvProdConf.credential;
  cred.sts_token = "sts-token-1";
  // Must be set before the client is built. It changes the URL and also moves the call from the
  // https proxy to the http one.
  mc.ObvProdConf.cloud.scheme = "http";
  auto c = mc.BuildClient(cred, false, t.app(), fake);
  ASSERT_TRUE(c.has_value());
  const auto sent = SendOne(**c);
  EXPECT_EQ(RawParam(sent.url, "SecurityToken"), "sts-token-1");
  EXPECT_TRUE(sent.url.starts_with("http://")) << sent.url;
  EXPECT_EQ(sent.proxy, "http://plain-proxy:3128");
}

// The proxy is dropped only when both hold: the account's endpoint is a VPC one and the client is
// built for data. Either condition alone keeps the https proxy.
TEST_F(BuildClientTest, VpcDataEndpointSkipsTheConfiguredProxies) {
  const struct {
    std::string endpoint;
    bool data;
    std::string proxy;
  } cases[] = {
      {"export-vpc.monitor.test.example", true, ""},
      {"export-vpc.monitor.test.example", false, "http://tls-proxy:3128"},
      {"export.monitor.test.example", true, "http://tls-proxy:3128"},
  };
  for (const auto& c : cases) {
    // The decision follows this endpoint and not the host of the request, since SendOne calls the
    // same non-VPC host in all three cases.
    mc.endpoint.Set(c.endpoint);
    auto client = mc.BuildClient(mc.ObvProdConf.credential, c.data, t.app(), fake);
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(SendOne(**client).proxy, c.proxy) << c.endpoint << " " << c.data;
  }
}

TEST_F(BuildClientTest, ConstructionFailuresAreLogged) {
  auto cred = mc.ObvProdConf.credential;
  // The slash is what makes the region invalid, so building fails before anything is sent.
  cred.region = "rg/bad";
  auto access = mc.BuildClient(cred, false, t.app(), fake);
  ASSERT_FALSE(access.has_value());
  EXPECT_EQ(access.error().text(), "regionId contains invalid characters");
  EXPECT_TRUE(t.Logged(
      "ERROR buildClient create access client error:regionId contains invalid characters"));
  // The error is the same with a token set, but the log line now names the sts client, which tells
  // the two construction paths apart.
  cred.sts_token = "tok";
  ASSERT_FALSE(mc.BuildClient(cred, false, t.app(), fake).has_value());
  EXPECT_TRUE(
      t.Logged("ERROR buildClient create sts client error:regionId contains invalid characters"));
}

}  // namespace
}  // namespace obv::metrics
