// What the client puts on the wire for RPC and ROA requests, checked against strings to sign
// written out by hand and signatures computed by the test itself.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "sdk/sdk.h"
#include "sdk/sdk_test_support.h"

namespace obv::sdk {
namespace {

using testing::CaptureServer;
using testing::CountParam;
using testing::FixedClock;
using testing::QueryUnescape;
using testing::RawParam;
using testing::TestHmacSha1;

constexpr char kAk[] = "AKIDexample01";
// RPC signing uses this key with an ampersand appended, while ROA signing uses it bare. The tests
// below build both forms by hand.
constexpr char kSecret[] = "s3cr3t/Key+example";
// The slash, plus and equals sign all change under percent-encoding, so a missed or doubled escape
// shows. The slash is %2F in the request target and %252F in the RPC string to sign, but stays raw
// in a ROA header.
constexpr char kToken[] = "tok/en+1=";

// Fixture members outlive the test body, so the server and the clock are still there when a test's
// local client is destroyed.
class WireTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this helper only. The calling test would carry on with a client
  // that has no settings, so look at the first failure reported.
  void Init(Client& c, bool withToken) {
    ASSERT_FALSE(withToken ? c.InitWithStsToken("rg-central-1", kAk, kSecret, kToken)
                           : c.InitWithAccessKey("rg-central-1", kAk, kSecret));
    config::CloudSettings cloud;
    // The capture server speaks plain HTTP. Connecting to its address leaves the request's own
    // domain in the Host header, which the first test checks.
    cloud.scheme = "http";
    cloud.connect_to = server.Addr();
    c.SetCloudSettings(cloud);
    c.SetClock(clock);
    // One retry allows two sends in all, the number that the resend test counts.
    c.GetConfig().MaxRetryTime = 1;
  }

  // The path pattern stays empty, and that is what makes the request RPC style rather than ROA.
  static CommonRequest RpcCursor() {
    CommonRequest req;
    req.Method = "POST";
    req.Domain = "metrics.test.example";
    req.Version = "2019-01-01";
    req.ApiName = "Cursor";
    return req;
  }

  // Header names as received, without the server's own additions.
  static std::set<std::string> HeaderNames(const httplib::Request& r) {
    // The set compares names by exact case, so the tests also fix the spelling of each header. A
    // repeated header collapses into one entry and goes unnoticed here.
    std::set<std::string> out;
    for (const auto& [k, v] : r.headers) {
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") {
        out.insert(k);
      }
    }
    return out;
  }

  CaptureServer server;
  FixedClock clock{testing::kSignTime};
};

TEST_F(WireTest, RpcRequestCarriesEveryParameterAndAValidSignature) {
  Client c(http::DefaultTransport());
  Init(c, false);
  auto req = RpcCursor();
  req.QueryParams["RegionId"] = "";  // the caller's empty region stays
  // The value tells the two encodings apart. On the wire the space is a plus and the star %2A. In
  // the string to sign the space is first %20 and then, escaped again with the whole query, %2520;
  // the star ends as %252A and the tilde is untouched.
  req.QueryParams["Label"] = "a b*c~d";
  req.QueryParams["Namespace"] = "nbx_vmk_dashboard";
  auto r = c.ProcessCommonRequest(req);
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  EXPECT_EQ(r->GetHttpStatus(), 200);

  const auto got = server.seen().Last();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.get_header_value("Host"), "metrics.test.example");
  // The nonce is random, so it is read back from the request and spliced into both expected
  // strings.
  const std::string nonce = RawParam(got.target, "SignatureNonce");
  ASSERT_EQ(nonce.size(), 32u);
  const std::string sig = RawParam(got.target, "Signature");
  // Parameters are sorted by name, which puts Signature before SignatureMethod, and empty values
  // such as SignatureType keep their equals sign.
  EXPECT_EQ(got.target,
            "/?AccessKeyId=AKIDexample01&Action=Cursor&Format=JSON&Label=a+b%2Ac~d"
            "&Namespace=nbx_vmk_dashboard&RegionId=&Signature=" +
                sig + "&SignatureMethod=HMAC-SHA1&SignatureNonce=" + nonce +
                "&SignatureType=&SignatureVersion=1.0&Timestamp=2024-05-06T07%3A08%3A09Z"
                "&Version=2019-01-01");
  // The parts are the method, the escaped path "/" and the escaped sorted query, joined by
  // ampersands. Signature is the one parameter of the target that is absent, since it is computed
  // from this text.
  const std::string stringToSign =
      "POST&%2F&AccessKeyId%3DAKIDexample01%26Action%3DCursor%26Format%3DJSON"
      "%26Label%3Da%2520b%252Ac~d%26Namespace%3Dnbx_vmk_dashboard%26RegionId%3D"
      "%26SignatureMethod%3DHMAC-SHA1%26SignatureNonce%3D" +
      nonce +
      "%26SignatureType%3D%26SignatureVersion%3D1.0%26Timestamp%3D2024-05-06T07%253A08%253A09Z"
      "%26Version%3D2019-01-01";
  // Processing leaves the string to sign on the caller's request, where it can be compared
  // directly.
  EXPECT_EQ(req.stringToSign, stringToSign);
  // Base64 can hold plus, slash and equals, so the parameter is unescaped before the comparison.
  EXPECT_EQ(QueryUnescape(sig), TestHmacSha1(std::string(kSecret) + "&", stringToSign));

  // Comparing the whole set catches a header that was added by accident as well as one that is
  // missing.
  const std::set<std::string> expected = {
      "x-sdk-client", "x-sdk-invoke-type",  "Accept-Encoding", "x-nbx-version",
      "x-nbx-action", "x-sdk-core-version", "Content-Type",    "User-Agent",
      "Host",         "Content-Length"};
  EXPECT_EQ(HeaderNames(got), expected);
  EXPECT_EQ(got.get_header_value("x-sdk-invoke-type"), "common");
  EXPECT_EQ(got.get_header_value("x-sdk-core-version"), "0.0.1");
  EXPECT_EQ(got.get_header_value("x-nbx-action"), "Cursor");
  EXPECT_EQ(got.get_header_value("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got.get_header_value("Accept-Encoding"), "identity");
  // Only the two ends of the value are fixed; the text between them may differ from one build or
  // machine to the next.
  EXPECT_TRUE(got.get_header_value("User-Agent").starts_with("CorvaneCloud (linux; "));
  EXPECT_TRUE(got.get_header_value("User-Agent").ends_with(" Core/0.0.1"));
}

TEST_F(WireTest, RpcSecurityTokenAndClientRegion) {
  Client c(http::DefaultTransport());
  Init(c, true);
  auto req = RpcCursor();
  ASSERT_TRUE(c.ProcessCommonRequest(req).has_value());
  const auto got = server.seen().Last();
  EXPECT_EQ(QueryUnescape(RawParam(got.target, "SecurityToken")), kToken);
  // This request names no region, so the client's own is filled in. The test above shows that a
  // RegionId entry from the caller wins even when it is empty.
  EXPECT_EQ(RawParam(got.target, "RegionId"), "rg-central-1");
  const std::string nonce = RawParam(got.target, "SignatureNonce");
  const std::string stringToSign =
      "POST&%2F&AccessKeyId%3DAKIDexample01%26Action%3DCursor%26Format%3DJSON"
      "%26RegionId%3Drg-central-1%26SecurityToken%3Dtok%252Fen%252B1%253D"
      "%26SignatureMethod%3DHMAC-SHA1%26SignatureNonce%3D" +
      nonce +
      "%26SignatureType%3D%26SignatureVersion%3D1.0%26Timestamp%3D2024-05-06T07%253A08%253A09Z"
      "%26Version%3D2019-01-01";
  EXPECT_EQ(QueryUnescape(RawParam(got.target, "Signature")),
            TestHmacSha1(std::string(kSecret) + "&", stringToSign));
  // RPC carries the token in the query, ROA in a header, and neither uses both places. The ROA
  // token test checks the reverse.
  EXPECT_FALSE(got.has_header("x-nbx-security-token"));
}

TEST_F(WireTest, ResendIsSignedAgainWithOneSignature) {
  // Declared before the client so that it is destroyed after it.
  testing::SteppingClock stepping(testing::kSignTime);
  Client c(http::DefaultTransport());
  Init(c, false);
  c.SetClock(stepping);
  // The first send takes this scripted answer. The script is then empty, so the second send gets
  // the default 200.
  server.Push({503, R"({"Code":"ServiceUnavailable"})", {}});
  auto req = RpcCursor();
  auto r = c.ProcessCommonRequest(req);
  ASSERT_TRUE(r.has_value()) << r.error().Error();

  const auto all = server.seen().All();
  ASSERT_EQ(all.size(), 2u);
  // The clock moves on one second at each reading, so the stamps end in 09Z and 10Z only if each
  // signing reads it once and nothing else does in between. The colons are escaped twice, from %3A
  // to %253A.
  const std::string stamps[] = {"2024-05-06T07%253A08%253A09Z", "2024-05-06T07%253A08%253A10Z"};
  for (size_t i = 0; i < 2; ++i) {
    const auto& t = all[i].target;
    // The retry reuses the same request, so the first signature must be replaced, not sent beside
    // the new one or included in what is signed.
    EXPECT_EQ(CountParam(t, "Signature"), 1) << t;
    const std::string stringToSign =
        "POST&%2F&AccessKeyId%3DAKIDexample01%26Action%3DCursor%26Format%3DJSON"
        "%26RegionId%3Drg-central-1%26SignatureMethod%3DHMAC-SHA1%26SignatureNonce%3D" +
        RawParam(t, "SignatureNonce") +
        "%26SignatureType%3D%26SignatureVersion%3D1.0%26Timestamp%3D" + stamps[i] +
        "%26Version%3D2019-01-01";
    EXPECT_EQ(QueryUnescape(RawParam(t, "Signature")),
              TestHmacSha1(std::string(kSecret) + "&", stringToSign));
  }
  EXPECT_NE(RawParam(all[0].target, "Timestamp"), RawParam(all[1].target, "Timestamp"));
  EXPECT_NE(RawParam(all[0].target, "SignatureNonce"), RawParam(all[1].target, "SignatureNonce"));
  EXPECT_NE(RawParam(all[0].target, "Signature"), RawParam(all[1].target, "Signature"));
}

TEST_F(WireTest, RoaRequestWithEmptyBodyBareNameAndNoAction) {
  Client c(http::DefaultTransport());
  Init(c, false);
  CommonRequest req;
  req.Method = "GET";
  req.Domain = "tag.test.example";
  req.Version = "2018-08-28";
  // A non-empty pattern selects ROA style, and the bracketed name is filled from PathParams.
  req.PathPattern = "/resources/[Id]/tags";
  req.PathParams["Id"] = "i-1";
  req.QueryParams["Empty"] = "";
  req.QueryParams["b"] = "x y";
  auto r = c.ProcessCommonRequest(req);
  ASSERT_TRUE(r.has_value()) << r.error().Error();

  const auto got = server.seen().Last();
  // Sent as "name=", signed as the bare name.
  EXPECT_EQ(got.target, "/resources/i-1/tags?Empty=&b=x+y");
  // This is the MD5 of zero bytes; the header is sent even though a GET has no body here.
  EXPECT_EQ(got.get_header_value("Content-MD5"), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(got.get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.get_header_value("Accept"), "application/json");
  EXPECT_EQ(got.get_header_value("Date"), "Mon, 06 May 2024 07:08:09 GMT");
  EXPECT_FALSE(got.has_header("x-nbx-action"));
  // The order is method, Accept, Content-MD5, Content-Type and Date, then the x-nbx- headers
  // sorted by name, then the path with its query unescaped. The x-sdk- headers take no part.
  const std::string stringToSign =
      "GET\napplication/json\n1B2M2Y8AsgTpgAmY7PhCfg==\napplication/octet-stream\n"
      "Mon, 06 May 2024 07:08:09 GMT\nx-nbx-signature-method:HMAC-SHA1\n"
      "x-nbx-signature-version:1.0\nx-nbx-version:2018-08-28\n/resources/i-1/tags?Empty&b=x y";
  EXPECT_EQ(req.stringToSign, stringToSign);
  // ROA puts the signature in a header, so it is compared as plain Base64 without unescaping.
  EXPECT_EQ(got.get_header_value("Authorization"),
            std::string("nbx ") + kAk + ":" + TestHmacSha1(kSecret, stringToSign));
  const std::set<std::string> expected = {"x-sdk-client",
                                          "x-sdk-invoke-type",
                                          "Accept-Encoding",
                                          "x-nbx-version",
                                          "x-sdk-core-version",
                                          "Content-Type",
                                          "User-Agent",
                                          "Host",
                                          "Date",
                                          "x-nbx-signature-method",
                                          "x-nbx-signature-version",
                                          "Content-MD5",
                                          "Accept",
                                          "Authorization"};
  EXPECT_EQ(HeaderNames(got), expected);
}

TEST_F(WireTest, RoaSecurityTokenGoesIntoTheSignedHeaders) {
  Client c(http::DefaultTransport());
  Init(c, true);
  CommonRequest req;
  req.Method = "POST";
  req.Domain = "rm.test.example";
  req.Version = "2020-03-31";
  req.ApiName = "ListResources";
  req.PathPattern = "/resources";
  // A content type set by the caller replaces the default and is signed exactly as written,
  // charset included.
  req.Headers["Content-Type"] = "application/json;charset=utf-8";
  auto r = c.ProcessCommonRequest(req);
  ASSERT_TRUE(r.has_value()) << r.error().Error();

  const auto got = server.seen().Last();
  EXPECT_EQ(got.target, "/resources");
  EXPECT_EQ(got.get_header_value("x-nbx-security-token"), kToken);
  EXPECT_EQ(got.get_header_value("x-nbx-action"), "ListResources");
  const std::string stringToSign =
      "POST\napplication/json\n1B2M2Y8AsgTpgAmY7PhCfg==\napplication/json;charset=utf-8\n"
      "Mon, 06 May 2024 07:08:09 GMT\nx-nbx-action:ListResources\n"
      "x-nbx-security-token:tok/en+1=\nx-nbx-signature-method:HMAC-SHA1\n"
      "x-nbx-signature-version:1.0\nx-nbx-version:2020-03-31\n/resources";
  EXPECT_EQ(got.get_header_value("Authorization"),
            std::string("nbx ") + kAk + ":" + TestHmacSha1(kSecret, stringToSign));
  // RawParam returns this marker for a missing name, which keeps it distinct from a parameter sent
  // empty.
  EXPECT_EQ(RawParam(got.target, "SecurityToken"), "<absent>");
}

// One client serves several tasks at once; every request is signed on its own.
TEST_F(WireTest, ConcurrentCallsOnOneClient) {
  Client c(http::DefaultTransport());
  Init(c, true);
  c.SetNoProxy("*.test.example");
  std::vector<std::thread> tasks;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // The loop index is captured by value because it changes while the thread runs. The rest is
    // shared by reference, which holds because all threads are joined before the locals go away.
    tasks.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        // Each call needs its own request, since processing writes the signing results into it.
        auto req = RpcCursor();
        req.QueryParams["Task"] = std::to_string(i * 10 + j);
        if (c.ProcessCommonRequest(req).has_value()) ++ok;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ok.load(), 20);
  std::set<std::string> nonces;
  // Four tasks of five calls give 20 nonces; a nonce shared between two calls would shrink the
  // set.
  for (const auto& r : server.seen().All()) nonces.insert(RawParam(r.target, "SignatureNonce"));
  EXPECT_EQ(nonces.size(), 20u);
}

// The test's HMAC agrees with the openssl command line, so the checks above do not rest on
// one implementation alone.
TEST(TestHmac, AgreesWithOpensslCommand) {
  const std::string text = "GET&%2F&Action%3DCursor";
  // The text in the command must match the variable above. Single quotes keep the shell from
  // acting on the ampersands, and printf with %s leaves the percent signs alone and adds no
  // newline that would be hashed. If openssl is not installed the pipe still opens, and the
  // failure shows up in the final comparison.
  FILE* p = ::popen(
      "printf '%s' 'GET&%2F&Action%3DCursor' | openssl dgst -sha1 -hmac 'key&' -binary | base64",
      "r");
  ASSERT_NE(p, nullptr);
  // A SHA-1 HMAC is 20 bytes, or 28 Base64 characters, so one read into this buffer is enough.
  char buf[128] = {};
  const size_t n = std::fread(buf, 1, sizeof(buf) - 1, p);
  ::pclose(p);
  std::string out(buf, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  EXPECT_EQ(out, TestHmacSha1("key&", text));
}

}  // namespace
}  // namespace obv::sdk
