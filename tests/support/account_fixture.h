// A run context with a credential, a client on a FakeTransport and helpers to build the
// cloud's JSON answers, for the tests of the account metadata refreshers. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "metrics/metrics_loader/api_pacers.h"
#include "metrics/metrics_loader/build_client.h"
#include "metrics/metrics_loader/refresh_env.h"
#include "sdk/sdk.h"
#include "support/account_state.h"
#include "support/fake_transport.h"
#include "support/test_app.h"

namespace obv::testing {

// The host of an absolute URL.
inline std::string UrlHost(const std::string& url) {
  const size_t start = url.find("://");
  const size_t from = start == std::string::npos ? 0 : start + 3;
  return url.substr(from, url.find_first_of(":/?", from) - from);
}

inline http::Response Json200(std::string body) { return http::Response{200, {}, std::move(body)}; }

struct AccountFixture {
  explicit AccountFixture(const std::string& user_id = "1234") {
    auto& conf = mc.ObvProdConf;
    conf.credential = {user_id, "AKIDacct01", "secret", "rg-central-1", ""};
    conf.cloud.domain = "nimbex.example";
    mc.InitKeys();
    auto c = mc.BuildClient(conf.credential, false, t.app(), fake);
    EXPECT_TRUE(c.has_value());
    client = *c;
  }

  // The decoded query parameter of the n-th recorded request.
  std::string Sent(size_t n, const std::string& name) const {
    const auto reqs = fake.Requests();
    if (n >= reqs.size()) return "<no request>";
    return QueryParam(reqs[n].url, name);
  }
  size_t SentCount() const { return fake.Requests().size(); }
  // The recorded requests whose "Action" is action, in order.
  std::vector<http::Request> SentAction(const std::string& action) const {
    std::vector<http::Request> out;
    for (const auto& r : fake.Requests())
      if (QueryParam(r.url, "Action") == action) out.push_back(r);
    return out;
  }
  // What a refresher uses, over the fixture's fake transport and run context.
  metrics::RefreshEnv env() {
    return {t.app(), mc.ObvProdConf, mc, clients, pacers.Describe(), mc.updates, t.profile()};
  }
  void Throttle() {
    fake.PushResponse(
        400,
        R"({"Code":"Throttling.User","Message":"Request was denied due to user flow control.","RequestId":"T-1"})");
  }

  TestApp t;
  FakeTransport fake;
  testing::AccountState mc;
  std::shared_ptr<sdk::Client> client;
  metrics::CloudClients clients{mc.ObvProdConf, mc.endpoint, fake, t.app()};
  metrics::ApiPacers pacers{0, t.clock(), t.app().stop};
};

}  // namespace obv::testing
