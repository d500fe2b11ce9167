#include "bvs/client.h"

#include <gtest/gtest.h>

#include "sdk/sdk_test_support.h"
#include "support/fake_transport.h"

namespace obv::bvs {
namespace {

using testing::FixedClock;
using testing::TestHmacSha1;

constexpr char kAk[] = "AKIDbvs0001";
constexpr char kSecret[] = "bvs/secret+key";
constexpr char kDate[] = "Mon, 06 May 2024 07:08:09 GMT";

const char* kPage1 = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListAllMyBucketsResult>
  <Prefix></Prefix><Marker></Marker><MaxKeys>2</MaxKeys><IsTruncated>true</IsTruncated>
  <NextMarker>b2</NextMarker>
  <Owner><ID>42</ID><DisplayName>owner</DisplayName></Owner>
  <Buckets>
    <Bucket><Name>b1</Name><Location>bvs-rg-a</Location><CreationDate>2024-01-02T03:04:05.000Z</CreationDate><StorageClass>Standard</StorageClass></Bucket>
    <Bucket><Name>b2</Name><Location>bvs-rg-b</Location></Bucket>
  </Buckets>
</ListAllMyBucketsResult>)";
const char* kPage2 = R"(<ListAllMyBucketsResult><IsTruncated>false</IsTruncated>
  <Buckets><Bucket><Name>b3</Name><Location>bvs-rg-a</Location></Bucket></Buckets>
</ListAllMyBucketsResult>)";

config::ObvCloud HttpTo(const std::string& addr) {
  config::ObvCloud cloud;
  cloud.scheme = "http";
  cloud.connect_to = addr;
  return cloud;
}

TEST(BvsWireTest, ListsPageByPageWithSignedRequests) {
  testing::CaptureServer server;
  server.Push({200, kPage1, {}});
  server.Push({200, kPage2, {}});
  FixedClock clock(testing::kSignTime);
  auto c = New("bvs.rg-a.test.example", kAk, kSecret,
               {SecurityToken("  tok en\t"), Cloud(HttpTo(server.Addr())), WithClock(clock),
                WithTransport(http::DefaultTransport())});
  ASSERT_TRUE(c.has_value()) << c.error().Error();

  std::vector<std::string> names;
  std::string marker;
  for (int page = 0; page < 5; ++page) {
    auto r = (*c)->ListBuckets({Marker(marker), MaxKeys(2)});
    ASSERT_TRUE(r.has_value()) << r.error().Error();
    for (const auto& b : r->Buckets) names.push_back(b.Name + "@" + b.Location);
    if (page == 0) {
      EXPECT_TRUE(r->IsTruncated);
      EXPECT_EQ(r->MaxKeys, 2);
      EXPECT_EQ(r->owner.ID, "42");
      EXPECT_EQ(r->Buckets[0].CreationDate, "2024-01-02T03:04:05.000Z");
    }
    marker = r->NextMarker;
    if (marker.empty()) break;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b1@bvs-rg-a", "b2@bvs-rg-b", "b3@bvs-rg-a"}));

  const auto all = server.seen().All();
  ASSERT_EQ(all.size(), 2u);
  // The first page names "marker" alone; the resource signed is "/" on every page.
  EXPECT_EQ(all[0].target, "/?marker&max-keys=2");
  EXPECT_EQ(all[1].target, "/?marker=b2&max-keys=2");
  const std::string stringToSign =
      std::string("GET\n\n\n") + kDate + "\nx-bvs-security-token:tok en\n/";
  for (const auto& r : all) {
    EXPECT_EQ(r.get_header_value("Host"), "bvs.rg-a.test.example");
    EXPECT_EQ(r.get_header_value("Date"), kDate);
    EXPECT_EQ(r.get_header_value("X-Bvs-Security-Token"), "tok en");
    EXPECT_EQ(r.get_header_value("Authorization"),
              std::string("BVS ") + kAk + ":" + TestHmacSha1(kSecret, stringToSign));
    EXPECT_TRUE(r.get_header_value("User-Agent").starts_with("bvs-sdk-cpp/v2.2.1 ("));
  }
}

TEST(BvsWireTest, MarkerSpaceIsPercentTwentyAndNoTokenMeansNoHeader) {
  testing::CaptureServer server;
  server.Push({200, kPage2, {}});
  FixedClock clock(testing::kSignTime);
  auto c = New("bvs.test.example", kAk, kSecret,
               {SecurityToken("   "), Cloud(HttpTo(server.Addr())), WithClock(clock),
                WithTransport(http::DefaultTransport())});
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->ListBuckets({Marker("a b+c"), MaxKeys(100)}).has_value());
  const auto got = server.seen().Last();
  EXPECT_EQ(got.target, "/?marker=a%20b%2Bc&max-keys=100");
  EXPECT_FALSE(got.has_header("X-Bvs-Security-Token"));
  EXPECT_EQ(got.get_header_value("Authorization"),
            std::string("BVS ") + kAk + ":" +
                TestHmacSha1(kSecret, std::string("GET\n\n\n") + kDate + "\n/"));
}

TEST(BvsErrorTest, NonSuccessAnswers) {
  const std::vector<std::pair<std::string, std::string>> reqId = {{"X-Bvs-Request-Id", "hdr-id"}};
  const struct {
    int status;
    std::string body;
    std::string text;
    std::string code;
  } cases[] = {
      {403,
       "<Error><Code>AccessDenied</Code><Message>no access</Message><RequestId>body-id"
       "</RequestId><HostId>h</HostId></Error>",
       "bvs: service returned error: StatusCode=403, ErrorCode=AccessDenied, "
       "ErrorMessage=\"no access\", RequestId=hdr-id",
       "AccessDenied"},
      {404,
       "<Error><Code>NoSuchKey</Code><Message>m</Message><Endpoint>e.example</Endpoint></Error>",
       "bvs: service returned error: StatusCode=404, ErrorCode=NoSuchKey, ErrorMessage=\"m\", "
       "RequestId=hdr-id, Endpoint=e.example",
       "NoSuchKey"},
      {403, "",
       "bvs: service returned error: StatusCode=403, ErrorCode=, ErrorMessage=\"\", "
       "RequestId=hdr-id",
       ""},
      {403, "denied",
       "bvs: service returned invalid response body, status = 403 Forbidden, "
       "RequestId = hdr-id",
       "-"},
      {302, "", "bvs: service returned 302,302 Found", "-"},
      {600, "oops", "unkown response body, status = 600, RequestId = hdr-id", "-"},
  };
  for (const auto& c : cases) {
    testing::FakeTransport fake;
    auto client = New("bvs.test.example", kAk, kSecret, {WithTransport(fake)});
    ASSERT_TRUE(client.has_value());
    http::Headers headers(reqId.begin(), reqId.end());
    fake.PushResponse(c.status, c.body, headers);
    auto r = (*client)->ListBuckets({Marker(""), MaxKeys(10)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Error(), c.text);
    if (c.code != "-") {
      ASSERT_TRUE(r.error().service.has_value());
      EXPECT_EQ(r.error().service->Code, c.code);
      EXPECT_EQ(r.error().service->StatusCode, c.status);
      EXPECT_EQ(r.error().service->RawMessage, c.body);
    } else {
      EXPECT_FALSE(r.error().service.has_value());
    }
  }
  testing::FakeTransport fake;
  auto client = New("bvs.test.example", kAk, kSecret, {WithTransport(fake)});
  fake.PushResponse(200, "<Other/>");
  auto wrong = (*client)->ListBuckets({});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Error(),
            "expected element type <ListAllMyBucketsResult> but have <Other>");
  fake.PushError(http::TransportError::Kind::Connect, "connection refused");
  auto down = (*client)->ListBuckets({});
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().Error(), "connection refused");
}

TEST(BvsClientTest, EndpointSchemeAndConnectionSettings) {
  const struct {
    std::string endpoint;
    std::vector<ClientOption> extra;
    std::string url;
    UrlType type;
  } cases[] = {
      {"bvs.test.example", {}, "http://bvs.test.example/", UrlType::ServiceDomain},
      {"https://bvs.test.example", {}, "https://bvs.test.example/", UrlType::ServiceDomain},
      {"http://10.1.2.3:8080", {}, "http://10.1.2.3:8080/", UrlType::IP},
      {"[::1]:80", {}, "http://[::1]:80/", UrlType::IP},
      // The configured scheme wins; https when the configuration names none.
      {"bvs.test.example",
       {Cloud(config::ObvCloud{})},
       "https://bvs.test.example/",
       UrlType::ServiceDomain},
  };
  for (const auto& c : cases) {
    testing::FakeTransport fake;
    std::vector<ClientOption> options = c.extra;
    options.push_back(WithTransport(fake));
    auto client = New(c.endpoint, kAk, kSecret, options);
    ASSERT_TRUE(client.has_value()) << c.endpoint << ": " << client.error().Error();
    (void)(*client)->ListBuckets({});
    const auto sent = fake.Requests().back();
    EXPECT_EQ(sent.url, c.url);
    EXPECT_EQ(sent.connect_timeout, std::chrono::seconds(30));
    EXPECT_EQ(sent.timeout.count(), 0);
    EXPECT_EQ(sent.idle_timeout, std::chrono::seconds(60));
    EXPECT_EQ(sent.max_idle, std::chrono::seconds(50));
    EXPECT_TRUE(sent.follow_redirects);
    EXPECT_TRUE(sent.verify_tls);
    EXPECT_EQ(sent.proxy, "");
  }
}

TEST(BvsClientTest, ConstructionFailuresAndProxy) {
  auto badHost = New("bvs test.example", kAk, kSecret);
  ASSERT_FALSE(badHost.has_value());
  auto badVersion =
      New("bvs.test.example", kAk, kSecret, {[](Client& c) { c.config.AuthVersion = "v3"; }});
  ASSERT_FALSE(badVersion.has_value());
  EXPECT_EQ(badVersion.error().Error(), "Init client Error, invalid Auth version: v3");

  testing::FakeTransport fake;
  auto proxied = New("bvs.test.example", kAk, kSecret, {WithTransport(fake), [](Client& c) {
                                                          c.config.IsUseProxy = true;
                                                          c.config.ProxyHost =
                                                              "http://proxy.local:3128";
                                                          c.config.IsAuthProxy = true;
                                                          c.config.ProxyUser = "us@er";
                                                          c.config.ProxyPassword = "p:w";
                                                        }});
  ASSERT_TRUE(proxied.has_value()) << proxied.error().Error();
  (void)(*proxied)->ListBuckets({});
  const auto sent = fake.Requests();
  EXPECT_EQ(sent.back().proxy, "http://us%40er:p%3Aw@proxy.local:3128");
  for (const auto& [k, v] : sent.back().headers) {
    EXPECT_NE(k, "Proxy-Authorization");  // the transport presents them to the proxy only
  }
}

TEST(BvsClientTest, RequestLoggingMasksTokenAndSignature) {
  testing::FakeTransport fake;
  std::vector<std::string> lines;
  auto c = New("bvs.test.example", kAk, kSecret,
               {WithTransport(fake), SecurityToken("the-token"), [&](Client& cl) {
                  cl.config.LogLevel = 4;
                  cl.config.Logger = [&](std::string_view l) { lines.emplace_back(l); };
                }});
  ASSERT_TRUE(c.has_value());
  (void)(*c)->ListBuckets({Marker("")});
  std::string signature;
  const auto sent = fake.Requests();
  for (const auto& [k, v] : sent.back().headers) {
    if (k == "Authorization") signature = v.substr(v.find(':') + 1);
  }
  ASSERT_FALSE(signature.empty());
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("the-token"), std::string::npos) << l;
    EXPECT_EQ(l.find(signature), std::string::npos) << l;
    EXPECT_EQ(l.find(kSecret), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace obv::bvs
