// The send path of the cloud API client over a scripted transport: attempts and retries,
// errors, time-outs, proxies, user agent, scheme and endpoint resolution.
#include "sdk/client/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "sdk/endpoints/endpoints.h"
#include "sdk/sdk_test_support.h"
#include "support/fake_transport.h"

namespace obv::sdk::client {
namespace {

using Kind = http::TransportError::Kind;
using testing::FakeTransport;
using testing::RawParam;

// Clears the proxy variables for the test and restores nothing: tests own the environment.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(v);
    }
    ASSERT_FALSE(client.InitWithAccessKey("rg-central-1", "AKID", "secret"));
    client.GetConfig().MaxRetryTime = 1;
    client.SetClock(clock);
  }
  void TearDown() override {
    for (const char* v :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(v);
    }
  }
  static requests::CommonRequest Req(std::string domain = "metrics.test.example") {
    requests::CommonRequest r;
    r.Method = "POST";
    r.Domain = std::move(domain);
    r.Version = "2019-01-01";
    r.ApiName = "BatchExport";
    return r;
  }
  CallResult Send() {
    auto r = Req();
    return client.ProcessCommonRequest(r);
  }

  FakeTransport fake;
  testing::SteppingClock clock{testing::kSignTime};
  Client client{fake};
};

TEST_F(ClientTest, RetriesOnceOnServerFailures) {
  fake.PushResponse(503, "first");
  fake.PushResponse(503, "second");
  auto r = Send();
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().IsServerError());
  EXPECT_EQ(r.error().HttpStatus(), 503);
  EXPECT_EQ(r.error().Message(), "second");
  EXPECT_EQ(r.error().Response().GetHttpContentString(), "second");
  EXPECT_EQ(fake.Requests().size(), 2u);
}

TEST_F(ClientTest, ClientFailuresAreNotRetried) {
  fake.PushResponse(404, R"({"Code":"InvalidAction.NotFound","Message":"no"})");
  auto r = Send();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().ErrorCode(), "InvalidAction.NotFound");
  EXPECT_EQ(fake.Requests().size(), 1u);

  fake.PushResponse(400,
                    R"({"Code":"Throttling.User","Message":"Request was denied","RequestId":"q"})");
  auto t = Send();
  ASSERT_FALSE(t.has_value());
  ASSERT_TRUE(t.error().IsServerError());
  EXPECT_EQ(t.error().ErrorCode(), "Throttling.User");
  EXPECT_EQ(t.error().AsServerError()->RequestId(), "q");
  EXPECT_EQ(fake.Requests().size(), 2u);
}

TEST_F(ClientTest, TransportFailuresOnEveryAttemptAreATimeoutError) {
  const struct {
    Kind kind;
    std::string suffix;
  } cases[] = {
      {Kind::Timeout, " Read timeout. Please set a valid ReadTimeout."},
      {Kind::Connect, " Connect timeout. Please set a valid ConnectTimeout."},
      {Kind::Other, " Connect timeout. Please set a valid ConnectTimeout."},
  };
  for (const auto& c : cases) {
    FakeTransport f;
    Client cl(f);
    ASSERT_FALSE(cl.InitWithAccessKey("rg-central-1", "AKID", "secret"));
    cl.GetConfig().MaxRetryTime = 1;
    f.PushError(c.kind, "failure one");
    f.PushError(c.kind, "failure two");
    auto req = Req();
    auto r = cl.ProcessCommonRequest(req);
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().IsClientError());
    EXPECT_EQ(r.error().ErrorCode(), "SDK.TimeoutError");
    EXPECT_EQ(r.error().Message(),
              "The request timed out 2 times(2 for retry), perhaps we should have the threshold "
              "raised a little?" +
                  c.suffix);
    EXPECT_EQ(r.error().AsClientError()->OriginError(), "failure two");
    EXPECT_EQ(r.error().Response().String(), "<no http response>");
    EXPECT_EQ(f.Requests().size(), 2u);
  }
}

TEST_F(ClientTest, SecondAttemptAfterATimeoutIsSignedAnew) {
  fake.PushError(Kind::Timeout, "timed out");
  fake.PushResponse(200, R"({"Code":"200"})");
  auto r = Send();
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  EXPECT_EQ(r->GetHttpContentString(), R"({"Code":"200"})");
  const auto sent = fake.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(RawParam(sent[0].url, "SignatureNonce"), RawParam(sent[1].url, "SignatureNonce"));
  EXPECT_NE(RawParam(sent[0].url, "Signature"), RawParam(sent[1].url, "Signature"));
  EXPECT_NE(RawParam(sent[0].url, "Timestamp"), RawParam(sent[1].url, "Timestamp"));
}

TEST_F(ClientTest, UntrustedCertificateAndNoAutoRetryEndAtOnce) {
  fake.PushError(Kind::Tls, "SSL certificate problem: unable to get local issuer certificate");
  auto r = Send();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error(), "SSL certificate problem: unable to get local issuer certificate");
  EXPECT_EQ(fake.Requests().size(), 1u);

  client.GetConfig().AutoRetry = false;
  fake.PushError(Kind::Timeout, "Operation timed out");
  fake.PushResponse(500, "");
  auto t = Send();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Error(), "Operation timed out");
  EXPECT_EQ(fake.Requests().size(), 2u);
  auto s = Send();  // a 500 without retries is the answer
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().HttpStatus(), 500);
  EXPECT_EQ(fake.Requests().size(), 3u);
}

TEST_F(ClientTest, TimeoutsInOrderOfPrecedence) {
  using std::chrono::milliseconds;
  auto req = Req();
  ASSERT_TRUE(client.ProcessCommonRequest(req).has_value());
  EXPECT_EQ(fake.Requests().back().timeout, milliseconds(10000));
  EXPECT_EQ(fake.Requests().back().connect_timeout, milliseconds(5000));

  auto table = Req();
  table.Product = "Vmk";
  table.ApiName = "DescribeRegions";
  ASSERT_TRUE(client.ProcessCommonRequest(table).has_value());
  EXPECT_EQ(fake.Requests().back().timeout, milliseconds(19000));

  client.GetConfig().Timeout = milliseconds(3000);
  ASSERT_TRUE(client.ProcessCommonRequest(table).has_value());
  EXPECT_EQ(fake.Requests().back().timeout, milliseconds(3000));

  client.SetReadTimeout(milliseconds(7000));
  client.SetConnectTimeout(milliseconds(7000));
  ASSERT_TRUE(client.ProcessCommonRequest(table).has_value());
  EXPECT_EQ(fake.Requests().back().timeout, milliseconds(7000));
  EXPECT_EQ(fake.Requests().back().connect_timeout, milliseconds(7000));

  table.ReadTimeout = milliseconds(1500);
  table.ConnectTimeout = milliseconds(500);
  ASSERT_TRUE(client.ProcessCommonRequest(table).has_value());
  EXPECT_EQ(fake.Requests().back().timeout, milliseconds(1500));
  EXPECT_EQ(fake.Requests().back().connect_timeout, milliseconds(500));
}

TEST_F(ClientTest, SchemeConnectToAndCertificateCheckComeFromTheClient) {
  auto req = Req();
  req.Scheme = "http";
  ASSERT_TRUE(client.ProcessCommonRequest(req).has_value());
  auto sent = fake.Requests().back();
  EXPECT_TRUE(sent.url.starts_with("https://metrics.test.example/?")) << sent.url;
  EXPECT_TRUE(sent.verify_tls);
  EXPECT_EQ(sent.connect_to, "");

  config::CloudSettings cloud;
  cloud.scheme = "HTTP";
  cloud.connect_to = "127.0.0.1:8080";
  client.SetCloudSettings(cloud);
  req.Scheme = "HTTPS";
  ASSERT_TRUE(client.ProcessCommonRequest(req).has_value());
  sent = fake.Requests().back();
  EXPECT_TRUE(sent.url.starts_with("http://metrics.test.example/?")) << sent.url;
  EXPECT_EQ(sent.connect_to, "127.0.0.1:8080");

  client.SetHTTPSInsecure(true);
  ASSERT_TRUE(client.ProcessCommonRequest(req).has_value());
  EXPECT_FALSE(fake.Requests().back().verify_tls);
  req.isInsecure = false;
  ASSERT_TRUE(client.ProcessCommonRequest(req).has_value());
  EXPECT_TRUE(fake.Requests().back().verify_tls);
}

TEST_F(ClientTest, ProxyChoiceByScheme) {
  const struct {
    std::string scheme;  // cloud scheme
    std::string httpCfg, httpsCfg;
    std::vector<std::pair<const char*, const char*>> env;
    std::string want;
  } cases[] = {
      {"https", "", "", {}, ""},
      {"https", "", "http://cfg-s:1", {{"HTTPS_PROXY", "http://env-S:2"}}, "http://cfg-s:1"},
      {"https",
       "",
       "",
       {{"HTTPS_PROXY", "http://env-S:2"}, {"https_proxy", "http://env-s:3"}},
       "http://env-S:2"},
      {"https", "", "", {{"https_proxy", "http://env-s:3"}}, "http://env-s:3"},
      {"https", "http://cfg-h:4", "", {{"HTTP_PROXY", "http://env-H:5"}}, ""},
      {"http",
       "http://cfg-h:4",
       "http://cfg-s:1",
       {{"HTTP_PROXY", "http://env-H:5"}},
       "http://cfg-h:4"},
      {"http", "", "http://cfg-s:1", {{"HTTP_PROXY", "http://env-H:5"}}, "http://env-H:5"},
      {"http", "", "", {{"http_proxy", "http://env-h:6"}}, "http://env-h:6"},
      {"http", "", "", {{"http_proxy", "user:pw@env-h:6"}}, "http://user:pw@env-h:6"},
  };
  for (const auto& c : cases) {
    TearDown();
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    FakeTransport f;
    Client cl(f);
    ASSERT_FALSE(cl.InitWithAccessKey("rg-central-1", "AKID", "secret"));
    config::CloudSettings cloud;
    cloud.scheme = c.scheme;
    cl.SetCloudSettings(cloud);
    if (!c.httpCfg.empty()) cl.SetHttpProxy(c.httpCfg);
    if (!c.httpsCfg.empty()) cl.SetHttpsProxy(c.httpsCfg);
    auto req = Req();
    ASSERT_TRUE(cl.ProcessCommonRequest(req).has_value());
    EXPECT_EQ(f.Requests().back().proxy, c.want) << c.scheme << " " << c.httpCfg << c.httpsCfg;
  }
}

TEST_F(ClientTest, NoProxyEntriesAreRegularExpressionsSearchedInTheHost) {
  const struct {
    std::string noProxy;
    std::string host;
    bool direct;
  } cases[] = {
      {"*.test.example", "metrics.test.example", true},
      {"*.test.example", "attestXexample.org", true},  // "." matches any one character
      {"*.test.example", "test.example", false},       // ".*" then one more character needed
      {"test.example", "api.test.example", true},      // anywhere in the host
      {"test.example", "testYexample", true},
      {"other.example", "api.test.example", false},
      {"other.example,test", "api.test.example", true},
      {"other.example,", "api.test.example", false},  // an empty entry matches nothing
      {"^api\\.", "api.test.example", true},
      {"^api\\.", "xapi.test.example", false},
  };
  for (const auto& c : cases) {
    FakeTransport f;
    Client cl(f);
    ASSERT_FALSE(cl.InitWithAccessKey("rg-central-1", "AKID", "secret"));
    cl.SetHttpsProxy("http://proxy.local:3128");
    cl.SetNoProxy(c.noProxy);
    auto req = Req(c.host);
    ASSERT_TRUE(cl.ProcessCommonRequest(req).has_value());
    EXPECT_EQ(f.Requests().back().proxy, c.direct ? "" : "http://proxy.local:3128")
        << c.noProxy << " / " << c.host;
  }
  // The environment's list applies when the client has none.
  ::setenv("NO_PROXY", "metrics", 1);
  client.SetHttpsProxy("http://proxy.local:3128");
  ASSERT_TRUE(Send().has_value());
  EXPECT_EQ(fake.Requests().back().proxy, "");
}

TEST_F(ClientTest, BadProxySettingsStopTheRequest) {
  client.SetHttpsProxy("http://user:hunter2@proxy.local:80a");
  auto r = Send();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Error().find("invalid port"), std::string::npos) << r.error().Error();
  EXPECT_EQ(r.error().Error().find("hunter2"), std::string::npos) << r.error().Error();

  // Reasons that quote a piece of the URL never quote a piece of its password.
  for (const char* proxy : {"http://u:hun/ter2@proxy.local:1", "http://u:hu%zzter2@proxy.local:1",
                            "u:hunter2?@proxy.local:1"}) {
    client.SetHttpsProxy(proxy);
    auto bad = Send();
    ASSERT_FALSE(bad.has_value()) << proxy;
    const std::string text = bad.error().Error();
    for (const char* piece : {"hun", "ter2", "%zz"}) {
      EXPECT_EQ(text.find(piece), std::string::npos) << proxy << ": " << text;
    }
  }

  client.SetHttpsProxy("http://proxy.local:3128");
  client.SetNoProxy("good,(unclosed");
  auto b = Send();
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().Error().starts_with("error parsing regexp: ")) << b.error().Error();
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(ClientTest, UserAgentSuffix) {
  client.AppendUserAgent("Exporter", "1.0");
  client.AppendUserAgent("Shared", "client");
  client.GetConfig().UserAgent = "extra text";
  auto req = Req();
  req.userAgent["Shared"] = "request";
  ASSERT_TRUE(client.ProcessCommonRequest(req).has_value());
  std::string ua;
  const auto sent = fake.Requests();
  for (const auto& [k, v] : sent.back().headers) {
    if (k == "User-Agent") ua = v;
  }
  EXPECT_EQ(ua, config::DefaultUserAgent() + " Exporter/1.0 Shared/request Extra/extra text");
  EXPECT_TRUE(config::DefaultUserAgent().starts_with("CorvaneCloud (linux; "));
}

TEST_F(ClientTest, ConstructionChecks) {
  Client c(fake);
  auto bad = c.InitWithAccessKey("rg central", "AKID", "secret");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->Error(), "regionId contains invalid characters");
  EXPECT_FALSE(c.InitWithAccessKey("", "AKID", "secret"));

  struct RoleCredential final : auth::credentials::Credential {
    std::string TypeName() const override { return "RoleCredential"; }
  };
  auto unsupported =
      c.InitWithOptions("rg-1", config::NewConfig(), std::make_shared<RoleCredential>());
  ASSERT_TRUE(unsupported.has_value());
  EXPECT_EQ(unsupported->Error(),
            "[SDK.UnsupportedCredential] Specified credential (type = RoleCredential) is not "
            "supported, please check");

  client.Network = "vpc net";
  auto n = Send();
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Error(), "netWork contains invalid characters");
}

TEST_F(ClientTest, DomainResolution) {
  auto noDomain = Req("");
  auto r = client.ProcessCommonRequest(noDomain);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().ErrorCode(), "SDK.CanNotResolveEndpoint");
  EXPECT_EQ(r.error().Message(),
            "Can not resolve endpoint(param = {\"Domain\":\"\",\"Product\":\"\",\"RegionId\":"
            "\"rg-central-1\",\"LocationProduct\":\"\",\"LocationEndpointType\":\"\"}), please "
            "check your accessKey with secret, and read the user guide\n ");
  EXPECT_TRUE(fake.Requests().empty());

  client.Domain = "fixed.test.example";
  ASSERT_TRUE(client.ProcessCommonRequest(noDomain).has_value());
  EXPECT_TRUE(fake.Requests().back().url.starts_with("https://fixed.test.example/"));

  client.Domain.clear();
  config::CloudSettings cloud;
  cloud.domain = "cloud.example";
  client.SetCloudSettings(cloud);
  client.EndpointType = "regional";
  noDomain = Req("");
  noDomain.Product = "Tag";
  ASSERT_TRUE(client.ProcessCommonRequest(noDomain).has_value());
  EXPECT_TRUE(fake.Requests().back().url.starts_with("https://tag.rg-central-1.cloud.example/"))
      << fake.Requests().back().url;

  client.EndpointMap["rg-central-1"] = "mapped.test.example";
  noDomain = Req("");
  noDomain.Product = "Tag";
  ASSERT_TRUE(client.ProcessCommonRequest(noDomain).has_value());
  EXPECT_TRUE(fake.Requests().back().url.starts_with("https://mapped.test.example/"));

  Client noRegion(fake);
  ASSERT_FALSE(noRegion.InitWithAccessKey("", "AKID", "secret"));
  noRegion.EndpointType = "regional";
  noDomain = Req("");
  auto e = noRegion.ProcessCommonRequest(noDomain);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Error(), "RegionId is empty, please set a valid RegionId.");
}

TEST_F(ClientTest, LocationServiceResolvesAServiceCodeOnceAnHour) {
  config::CloudSettings cloud;
  cloud.domain = "cloud.example";
  client.SetCloudSettings(cloud);
  fake.PushResponse(
      200, R"({"Success":true,"Endpoints":{"Endpoint":[{"Endpoint":"located.test.example"}]}})");
  auto req = Req("");
  req.Product = "Located";
  req.ServiceCode = "located";
  ASSERT_TRUE(client.ProcessCommonRequest(req).has_value());
  auto sent = fake.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].url.starts_with("https://location.cloud.example/?")) << sent[0].url;
  EXPECT_EQ(RawParam(sent[0].url, "Action"), "DescribeEndpoints");
  EXPECT_EQ(RawParam(sent[0].url, "ServiceCode"), "located");
  EXPECT_EQ(RawParam(sent[0].url, "Type"), "openAPI");
  EXPECT_EQ(RawParam(sent[0].url, "Id"), "rg-central-1");
  EXPECT_TRUE(sent[1].url.starts_with("https://located.test.example/?")) << sent[1].url;

  auto again = Req("");
  again.Product = "Located";
  again.ServiceCode = "located";
  ASSERT_TRUE(client.ProcessCommonRequest(again).has_value());
  EXPECT_EQ(fake.Requests().size(), 3u);  // served from the cache
}

TEST(EndpointDataTest, LocalResolversLookUpProductAndRegion) {
  const auto data = nlohmann::json::parse(R"({"products":[
    {"code":"tag","regional_endpoints":[{"region":"rg-a","endpoint":"tag.rg-a.x"}],
     "global_endpoint":"tag.x"},
    {"code":"tag","global_endpoint":"second.x"}]})");
  EXPECT_EQ(endpoints::LocalRegionalEndpoint(data, "Tag", "RG-A"), "tag.rg-a.x");
  EXPECT_EQ(endpoints::LocalRegionalEndpoint(data, "Tag", "rg-b"), "");
  EXPECT_EQ(endpoints::LocalGlobalEndpoint(data, "TAG"), "tag.x");
  EXPECT_EQ(endpoints::LocalGlobalEndpoint(data, "vpc"), "");
  EXPECT_EQ(endpoints::LocalGlobalEndpoint(endpoints::EndpointData(), "tag"), "");
}

TEST(EndpointDataTest, CloudHostNames) {
  config::CloudSettings cloud;
  cloud.domain = "cloud.example";
  cloud.endpoints = {{"monitor", "metrics.example.net"}, {"tag.rg-b", "tags-b.example.net"}};
  EXPECT_EQ(endpoints::CentralEndpoint(cloud, "monitor"), "metrics.example.net");
  EXPECT_EQ(endpoints::CentralEndpoint(cloud, "tag"), "tag.cloud.example");
  EXPECT_EQ(endpoints::RegionalEndpoint(cloud, "tag", "rg-a"), "tag.rg-a.cloud.example");
  EXPECT_EQ(endpoints::RegionalEndpoint(cloud, "tag", "rg-b"), "tags-b.example.net");
}

TEST(DebugSwitchTest, ParsesTheDebugVariable) {
  const struct {
    std::string value;
    bool on;
  } cases[] = {{"sdk", true},   {"http,sdk", true}, {"sdk,tls", true}, {"sdkx", false},
               {"xsdk", false}, {"", false},        {"SDK", false},    {"a,,sdk", true}};
  for (const auto& c : cases) EXPECT_EQ(config::ParseDebugEnv(c.value), c.on) << c.value;
}

}  // namespace
}  // namespace obv::sdk::client
