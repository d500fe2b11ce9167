/*
 * Checks how a common request turns into an RPC or ROA request, and what signing then does to it.
 * TransToNbxRequest has to run first, because it picks the style and copies version and product;
 * building URLs and signing follow from that. Signing writes its results back into the request's
 * own parameters, headers and content, and that is where the tests look for them. No request is
 * sent.
 */
#include "sdk/requests/request.h"

#include <gtest/gtest.h>

#include "sdk/auth/sign.h"
#include "sdk/sdk_test_support.h"

namespace obv::sdk::requests {
namespace {

// Signing takes the time as an argument, so a constant keeps the date headers and timestamps the
// same on every run.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(testing::kSignTime));

TEST(RequestTest, NewCommonRequestDefaults) {
  auto req = NewCommonRequest();
  EXPECT_EQ(req->Method, "GET");
  EXPECT_EQ(req->AcceptFormat, "JSON");
  EXPECT_TRUE(req->Scheme.empty());
  EXPECT_EQ(req->Headers, (StringMap{{"Accept-Encoding", "identity"},
                                     {"x-sdk-client", "cpp/1.0.0"},
                                     {"x-sdk-invoke-type", "common"}}));
  RpcRequest direct;
  EXPECT_EQ(direct.GetHeaders().at("x-sdk-invoke-type"), "normal");
}

TEST(RequestTest, TransToNbxRequestPicksTheStyleAndIsRepeatable) {
  CommonRequest rpc;
  rpc.Version = "2019-01-01";
  rpc.Product = "Cms";
  // The second pass shows that converting a request again changes nothing, which matters when one
  // object is used more than once.
  for (int i = 0; i < 2; ++i) {
    rpc.TransToNbxRequest();
    EXPECT_EQ(rpc.GetStyle(), "RPC");
    EXPECT_EQ(rpc.GetVersion(), "2019-01-01");
    EXPECT_EQ(rpc.GetProduct(), "Cms");
    // Set even when the action is empty.
    EXPECT_EQ(rpc.Headers.at("x-nbx-action"), "");
    EXPECT_EQ(rpc.Headers.at("x-nbx-version"), "2019-01-01");
  }

  CommonRequest roa;
  roa.Version = "2018-08-28";
  roa.PathPattern = "/p";
  roa.TransToNbxRequest();
  EXPECT_EQ(roa.GetStyle(), "ROA");
  EXPECT_FALSE(roa.Headers.contains("x-nbx-action"));
  // Converting again picks up later changes. ROA sends the action header only when there is an
  // action, unlike RPC.
  roa.ApiName = "ListTagResources";
  roa.TransToNbxRequest();
  EXPECT_EQ(roa.Headers.at("x-nbx-action"), "ListTagResources");
}

TEST(RequestTest, UrlsAndQueries) {
  CommonRequest rpc;
  // The scheme is given in upper case and comes out in lower case in the URL.
  rpc.Scheme = "HTTPS";
  rpc.Domain = "api.test";
  rpc.Port = "8443";
  rpc.QueryParams = {{"b", "x y*"}, {"a", "~"}};
  rpc.TransToNbxRequest();
  EXPECT_EQ(rpc.BuildUrl(), "https://api.test:8443/?a=~&b=x+y%2A");
  // Building the URL also stores its path and query part on the request.
  EXPECT_EQ(rpc.queries, "/?a=~&b=x+y%2A");

  CommonRequest roa;
  roa.Scheme = "http";
  roa.Domain = "api.test";
  roa.PathPattern = "/r/[Id]/x/[Id]/[Other]";
  roa.PathParams = {{"Id", "7"}, {"Other", "o"}};
  // The two outputs differ on purpose. The URL escapes and writes "a=1+2&k=", while the ROA string
  // to sign needs the raw "a=1 2&k", with the bare name for an empty value.
  roa.QueryParams = {{"k", ""}, {"a", "1 2"}};
  roa.TransToNbxRequest();
  // Only the first occurrence of a path parameter is replaced.
  EXPECT_EQ(roa.BuildUrl(), "http://api.test/r/7/x/[Id]/o?a=1+2&k=");
  EXPECT_EQ(roa.BuildQueries(), "/r/7/x/[Id]/o?a=1 2&k");
  roa.Content = "raw";
  EXPECT_EQ(roa.GetBodyReader(), "raw");
  // Form parameters take precedence over raw content once there are any.
  roa.FormParams = {{"f", "v"}};
  EXPECT_EQ(roa.GetBodyReader(), "f=v");
}

TEST(RequestTest, TextFormMasksTokenAndSignature) {
  auth::signers::StsTokenSigner signer({"AKID", "secret", "the-token"});

  CommonRequest rpc;
  rpc.Method = "POST";
  rpc.Scheme = "https";
  rpc.Domain = "api.test";
  rpc.Version = "2019-01-01";
  rpc.ApiName = "Cursor";
  rpc.TransToNbxRequest();
  // Sign returns an optional error, so a false value means it succeeded.
  ASSERT_FALSE(auth::Sign(rpc, signer, "rg-1", kNow));
  const std::string rpcText = rpc.String();
  EXPECT_TRUE(rpcText.starts_with("POST /?AccessKeyId=AKID&Action=Cursor&")) << rpcText;
  EXPECT_NE(rpcText.find(" HTTPS/1.1\nHost: api.test\n"), std::string::npos) << rpcText;
  // Masking hides the values but keeps the names and the order, so the text still shows that both
  // parameters were sent.
  EXPECT_NE(rpcText.find("&SecurityToken=******&Signature=******&"), std::string::npos);
  EXPECT_EQ(rpcText.find("the-token"), std::string::npos);
  EXPECT_EQ(rpcText.find(rpc.QueryParams.at("Signature")), std::string::npos);

  CommonRequest roa;
  roa.Scheme = "https";
  roa.Domain = "api.test";
  roa.PathPattern = "/r";
  roa.TransToNbxRequest();
  ASSERT_FALSE(auth::Sign(roa, signer, "rg-1", kNow));
  const std::string roaText = roa.String();
  EXPECT_NE(roaText.find("Authorization: ******\n"), std::string::npos) << roaText;
  EXPECT_NE(roaText.find("x-nbx-security-token: ******\n"), std::string::npos) << roaText;
  EXPECT_EQ(roaText.find("the-token"), std::string::npos);
  // Headers sorted by name, then an empty line.
  EXPECT_LT(roaText.find("Accept: "), roaText.find("Date: "));
  EXPECT_TRUE(roaText.ends_with("\n\n")) << roaText;
}

// Reports a style that is neither RPC nor ROA, to reach the branch of Sign that rejects it. The
// other overrides are there only because the base class demands them.
class OddRequest final : public NbxRequest {
 public:
  std::string GetStyle() override { return "SOAP"; }
  std::string BuildQueries() override { return ""; }
  std::string BuildUrl() override { return ""; }
  std::string GetBodyReader() override { return ""; }
  void addPathParam(const std::string&, const std::string&) override {}
  // This name ends up in the error message checked below.
  std::string TypeName() const override { return "OddRequest"; }
  using NbxRequest::base;
  BaseRequest& base() override { return b_; }

 private:
  BaseRequest b_;
};

TEST(RequestTest, UnknownStyleIsAClientError) {
  auth::signers::AccessKeySigner signer({"AKID", "secret"});
  OddRequest odd;
  auto err = auth::Sign(odd, signer, "rg-1", kNow);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->ErrorCode(), "SDK.UnknownRequestType");
  EXPECT_EQ(err->Error(), "[SDK.UnknownRequestType] Unknown Request Type: OddRequest");
}

TEST(RequestTest, RpcSigningReplacesAndKeepsWhatItShould) {
  auth::signers::AccessKeySigner signer({"AKID", "secret"});
  CommonRequest req;
  req.ApiName = "Cursor";
  // Each entry meets a different rule. Action is overwritten by ApiName, the old Signature is
  // replaced, and RegionId is kept in preference to the region given to Sign.
  req.QueryParams = {{"Action", "Other"}, {"Signature", "stale"}, {"RegionId", "rg-own"}};
  req.FormParams = {{"Form", "1"}};
  req.TransToNbxRequest();
  ASSERT_FALSE(auth::Sign(req, signer, "rg-client", kNow));
  EXPECT_EQ(req.QueryParams.at("Action"), "Cursor");
  EXPECT_EQ(req.QueryParams.at("RegionId"), "rg-own");
  EXPECT_NE(req.QueryParams.at("Signature"), "stale");
  // Signing encodes the form into the body and sets the matching content type.
  EXPECT_EQ(req.Content, "Form=1");
  EXPECT_EQ(req.Headers.at("Content-Type"), "application/x-www-form-urlencoded");
  // The form parameter takes part in the string to sign.
  EXPECT_NE(req.stringToSign.find("%26Form%3D1%26"), std::string::npos) << req.stringToSign;
}

}  // namespace
}  // namespace obv::sdk::requests
