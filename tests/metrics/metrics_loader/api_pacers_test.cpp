#include "metrics/metrics_loader/api_pacers.h"

#include <gtest/gtest.h>

#include "sdk/sdk.h"
#include "support/account_state.h"
#include "support/fake_transport.h"
#include "support/test_app.h"

namespace obv::metrics {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr const char* kThrottled = R"({"Code":"Throttling.User","Message":"slow down"})";

// Clients of one account over a fake transport, paced by one collector's pacers.
class ApiPacersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mc.ObvProdConf.credential = {"1234", "AKIDexample01", "secret", "rg-central-1", ""};
  }
  std::shared_ptr<sdk::Client> Client(const sdk::client::CallPacing& pacing) {
    auto c = mc.BuildClient(mc.ObvProdConf.credential, false, t.app(), fake);
    EXPECT_TRUE(c.has_value());
    (*c)->SetPacing(&pacing);
    return *c;
  }
  // The time one call to host waited for its turn.
  nanoseconds Waited(sdk::Client& c, const std::string& host) {
    const size_t before = t.clock().Sleeps().size();
    sdk::CommonRequest req;
    req.Method = "POST";
    req.Domain = host;
    req.Version = "2019-01-01";
    req.ApiName = "Describe";
    (void)c.ProcessCommonRequest(req);
    nanoseconds waited{0};
    const auto sleeps = t.clock().Sleeps();
    for (size_t i = before; i < sleeps.size(); ++i) waited += sleeps[i];
    return waited;
  }

  testing::TestApp t;
  testing::FakeTransport fake;
  testing::AccountState mc;
};

TEST_F(ApiPacersTest, AThrottlingAnswerSlowsItsKindOfCallOnly) {
  const struct {
    const char* name;
    int status;
    const char* body;
    int sends;  // a server failure is sent again once by the client itself
  } answers[] = {
      {"throttling code", 400, kThrottled, 1},
      {"too many requests", 429, "slow down", 1},
      {"unavailable", 503, "busy", 2},
  };
  for (const auto& a : answers) {
    ApiPacers pacers(0, t.clock(), t.app().stop);
    const auto describe = Client(pacers.Describe());
    for (const char* host : {"vpc.rg-east-1.nimbex.example", "tag.nimbex.example"})
      EXPECT_EQ(Waited(*describe, host), 0ns) << a.name;
    for (int i = 0; i < a.sends; ++i) fake.PushResponse(a.status, a.body);
    EXPECT_EQ(Waited(*describe, "vpc.rg-east-1.nimbex.example"), 0ns) << a.name;
    // The service is paced in every region; other services and the data export are not.
    EXPECT_GT(Waited(*describe, "vpc.rg-central-1.nimbex.example"), 0ns) << a.name;
    EXPECT_EQ(Waited(*describe, "tag.nimbex.example"), 0ns) << a.name;
    EXPECT_EQ(pacers.DataPacer().Rate(), 0) << a.name;
  }
  // Other refusals say nothing about the rate.
  ApiPacers pacers(0, t.clock(), t.app().stop);
  const auto describe = Client(pacers.Describe());
  fake.PushResponse(400, R"({"Code":"InvalidParameter","Message":"no"})");
  Waited(*describe, "vpc.nimbex.example");
  EXPECT_EQ(Waited(*describe, "vpc.nimbex.example"), 0ns);
  EXPECT_EQ(pacers.DescribePacer("vpc").Rate(), 0);
}

TEST_F(ApiPacersTest, TheBudgetCapsEachKindOfCall) {
  ApiPacers pacers(4, t.clock(), t.app().stop);
  const auto describe = Client(pacers.Describe());
  for (int i = 0; i < 3; ++i) {
    const nanoseconds spacing = i == 0 ? 0ns : 250ms;
    EXPECT_EQ(Waited(*describe, "monitor.nimbex.example"), spacing) << i;
    EXPECT_EQ(Waited(*describe, "vpc.nimbex.example"), 0ns) << i;  // its own pace, time moved
    EXPECT_EQ(Waited(*describe, "tag.nimbex.example"), 0ns) << i;
  }
  EXPECT_EQ(pacers.DataPacer().Rate(), 4);
  EXPECT_EQ(pacers.DescribePacer("tag").Rate(), 4);
  // A stop ends a wait and the call goes ahead: a stopping refresher still gets its answers.
  t.Stop();
  const auto before = t.clock().Now();
  const size_t sent = fake.Requests().size();
  EXPECT_EQ(Waited(*describe, "tag.nimbex.example"), 250ms);  // asked to wait ...
  EXPECT_EQ(t.clock().Now(), before);                         // ... and cut short,
  EXPECT_EQ(fake.Requests().size(), sent + 1);                // the call made
}

TEST(ServiceOfHost, TheFirstLabel) {
  EXPECT_EQ(ServiceOfHost("vpc.rg-east-1.nimbex.example"), "vpc");
  EXPECT_EQ(ServiceOfHost("tag.nimbex.example"), "tag");
  EXPECT_EQ(ServiceOfHost("localhost"), "localhost");
  EXPECT_EQ(ServiceOfHost(""), "");
}

}  // namespace
}  // namespace obv::metrics
