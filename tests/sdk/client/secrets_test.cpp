// No text the client produces (request and response text forms, error texts, debug lines,
// and log lines built from them) shows the access key secret, the security token or a
// signature, even when the server echoes what was signed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sdk/requests/encoding.h"
#include "sdk/sdk.h"
#include "sdk/sdk_test_support.h"
#include "support/test_app.h"
#include "utils/tools/helpers.h"
#include "utils/tools/mutex.h"

namespace obv::sdk {
namespace {

constexpr char kSecret[] = "Very/Secret+Key=1";
constexpr char kToken[] = "Sts.Token/With+Odd=Chars";

TEST(SecretsTest, NoSecretInAnyTextForm) {
  std::vector<std::string> lines;
  tools::Mutex linesMu;
  config::SetDebugForTest(true, [&](std::string_view l) {
    tools::MutexLock lock(linesMu);
    lines.emplace_back(l);
  });

  std::vector<std::string> signatures;
  tools::Mutex sigMu;
  testing::LocalServer<> server;
  auto handler = [&](const httplib::Request& r, httplib::Response& w) {
    {
      tools::MutexLock lock(sigMu);
      if (r.has_param("Signature")) signatures.push_back(r.get_param_value("Signature"));
      const std::string auth = r.get_header_value("Authorization");
      if (const size_t colon = auth.rfind(':'); colon != std::string::npos) {
        signatures.push_back(auth.substr(colon + 1));
      }
    }
    // The cloud answers a signature mismatch with what it signed, token included.
    const std::string echoed = "GET&%2F&SecurityToken%3D" +
                               requests::QueryEscape(requests::QueryEscape(kToken)) +
                               "\nx-nbx-security-token:" + kToken;
    nlohmann::json body = {{"Code", "SignatureDoesNotMatch"},
                           {"Message", "not matched. server string to sign is:" + echoed},
                           {"RequestId", "r-1"}};
    w.status = 400;
    w.set_header("X-Echo", kToken);
    w.set_content(body.dump(), "application/json");
  };
  server.server().Get(".*", handler);
  server.server().Post(".*", handler);
  server.Start();

  testing::TestApp t;
  Client client(http::DefaultTransport());
  ASSERT_FALSE(client.InitWithStsToken("rg-central-1", "AKIDexample01", kSecret, kToken));
  config::CloudSettings cloud;
  cloud.scheme = "http";
  cloud.connect_to = server.Addr();
  client.SetCloudSettings(cloud);
  client.GetConfig().MaxRetryTime = 1;

  std::vector<std::string> texts;
  for (const bool roa : {false, true}) {
    CommonRequest req;
    req.Method = roa ? "GET" : "POST";
    req.Domain = "api.test.example";
    req.Version = "2019-01-01";
    req.ApiName = "Cursor";
    if (roa) req.PathPattern = "/cursor";
    auto r = client.ProcessCommonRequest(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().ErrorCode(), "SignatureDoesNotMatch");
    texts.push_back(req.String());
    texts.push_back(r.error().Error());
    texts.push_back(r.error().Message());
    texts.push_back(r.error().Response().String());
    t.app().log().Error("fetch fail req:{} resp:{} err:{}", tools::OneLine(req.String()),
                        tools::OneLine(r.error().Response().String()),
                        tools::StringfyError(obv::Error(r.error().Error())));
  }
  config::SetDebugForTest(false);

  ASSERT_GE(signatures.size(), 2u);
  std::vector<std::string> secrets = {kSecret, kToken, requests::QueryEscape(kToken)};
  for (const auto& s : signatures) {
    secrets.push_back(s);
    secrets.push_back(requests::QueryEscape(s));
  }
  std::vector<std::string> all = texts;
  all.insert(all.end(), lines.begin(), lines.end());
  for (const auto& l : t.Lines()) all.push_back(l);
  ASSERT_FALSE(lines.empty());
  for (const auto& text : all) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "'" << secret << "' in: " << text;
    }
  }
  // The debug output is there and shows the masks.
  bool sawMaskedToken = false, sawRetry = false;
  for (const auto& l : lines) {
    sawMaskedToken |= l.find("SecurityToken=******") != std::string::npos;
    sawRetry |= l == " Retry Times: 0.";
  }
  EXPECT_TRUE(sawMaskedToken);
  EXPECT_TRUE(sawRetry);
}

}  // namespace
}  // namespace obv::sdk
