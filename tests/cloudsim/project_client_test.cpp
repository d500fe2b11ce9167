// The simulator driven by the exporter's own cloud API client over a real socket: what the
// client signs, the simulator accepts; a wrong secret or token is refused as the cloud does.
#include <gtest/gtest.h>

#include "cloudsim/server.h"
#include "sdk/client/client.h"
#include "sdk/requests/request.h"
#include "sim_fixture.h"

namespace obv::cloudsim {
namespace {

using namespace testing;

class ProjectClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Signatures carry the wall clock's time; the simulator's clock must agree.
    f.clock.Advance(std::chrono::system_clock::now() - f.clock.Now());
    server = std::make_unique<HttpServer>(f.sim, ServerOptions{"127.0.0.1", 0, 4, false});
    auto p = server->Start();
    ASSERT_TRUE(p) << p.error().text();
    port = *p;
  }
  void TearDown() override { server->Stop(); }

  std::unique_ptr<sdk::client::Client> Client(const std::string& ak, const std::string& sk,
                                              const std::string& token = "") {
    auto c = std::make_unique<sdk::client::Client>(http::DefaultTransport());
    auto err = token.empty() ? c->InitWithAccessKey("rg-central-1", ak, sk)
                             : c->InitWithStsToken("rg-central-1", ak, sk, token);
    EXPECT_FALSE(err.has_value());
    sdk::config::CloudSettings cloud;
    cloud.scheme = "http";
    cloud.domain = "nimbex.example";
    cloud.connect_to = "127.0.0.1:" + std::to_string(port);
    c->SetCloudSettings(cloud);
    c->SetReadTimeout(std::chrono::seconds(5));
    return c;
  }

  static sdk::requests::CommonRequest CursorRequest() {
    sdk::requests::CommonRequest req;
    req.Method = "POST";
    req.Domain = "monitor.nimbex.example";
    req.Version = "2019-01-01";
    req.ApiName = "Cursor";
    req.QueryParams["Namespace"] = "nbx_vmk_dashboard";
    req.QueryParams["Metric"] = "cpu_total";
    req.QueryParams["Period"] = "60";
    req.QueryParams["Matchers"] = R"([{"Label":"userId","Value":"100","Operator":"EQUALS"}])";
    return req;
  }

  SimFixture f;
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

TEST_F(ProjectClient, SignedRequestsAreAccepted) {
  for (auto* cred : {&kAk1}) {
    auto client = Client(cred->access_key, cred->secret, cred->token);
    auto req = CursorRequest();
    auto r = client->ProcessCommonRequest(req);
    ASSERT_TRUE(r.has_value()) << cred->access_key << ": " << r.error().Error();
    EXPECT_EQ(r->GetHttpStatus(), 200);
    EXPECT_NE(r->GetHttpContentString().find("\"Success\":true"), std::string::npos);
  }
  EXPECT_EQ(f.Stats()["operations"]["monitor:Cursor"]["signature_failures"], 0);
}

TEST_F(ProjectClient, WrongSecretOrTokenIsRefused) {
  auto wrong_secret = Client("AK1", "not-the-secret");
  auto req = CursorRequest();
  auto r = wrong_secret->ProcessCommonRequest(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().ErrorCode(), "SignatureDoesNotMatch");
  EXPECT_EQ(r.error().HttpStatus(), 400);
  // The server's string to sign equals the client's: the wrapper blames the secret.
  EXPECT_NE(r.error().Error().find("InvalidAccessKeySecret: Please check you AccessKeySecret"),
            std::string::npos)
      << r.error().Error();
  EXPECT_EQ(r.error().Error().find("not-the-secret"), std::string::npos);

  // A security token sent with a permanent key pair.
  auto wrong_token = Client("AK1", "secret-1", "tok-other");
  auto req2 = CursorRequest();
  auto t = wrong_token->ProcessCommonRequest(req2);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().ErrorCode(), "InvalidSecurityToken.MismatchWithAccessKey");
  EXPECT_EQ(f.Stats()["operations"]["monitor:Cursor"]["signature_failures"], 1);
}

}  // namespace
}  // namespace obv::cloudsim
