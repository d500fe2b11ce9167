// Test support of the description fetch: request parsing, a routing handler for the fake
// transport, a run context with a credential and cloud settings, and what the description
// steps take of it. Header-only.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/descinfo/desc_walk.h"
#include "metrics/metrics_loader/api_pacers.h"
#include "metrics/metrics_loader/build_client.h"
#include "metrics/metrics_loader/refresh_env.h"
#include "support/account_state.h"
#include "support/fake_transport.h"
#include "support/query.h"
#include "support/test_app.h"
#include "utils/config/deployment_profile.h"
#include "utils/http/transport.h"

namespace obv::descinfo::testing {

// The parts of a request URL the tests look at.
struct Call {
  std::string method;
  std::string host;
  std::string path;
  std::map<std::string, std::string> query;  // decoded
  http::Headers headers;
};

inline Call ParseCall(const http::Request& r) {
  Call c;
  c.method = r.method;
  c.headers = r.headers;
  std::string rest = r.url.substr(r.url.find("://") + 3);
  const size_t slash = rest.find('/');
  c.host = rest.substr(0, slash);
  rest = slash == std::string::npos ? "/" : rest.substr(slash);
  const size_t q = rest.find('?');
  c.path = rest.substr(0, q);
  for (const auto& [name, value] : obv::testing::RawQuery(rest)) {
    if (!name.empty() || !value.empty())
      c.query[obv::testing::QueryUnescape(name)] = obv::testing::QueryUnescape(value);
  }
  return c;
}

inline std::string Action(const Call& c) {
  auto it = c.query.find("Action");
  return it == c.query.end() ? "" : it->second;
}

inline std::string Q(const Call& c, const std::string& key) {
  auto it = c.query.find(key);
  return it == c.query.end() ? "" : it->second;
}

// Answers every request of the fake transport with handler(call) (the fetch runs region and
// page tasks at once, so answers are chosen by what a request asks, not by order).
inline void Route(obv::testing::FakeTransport& fake, std::function<http::Response(const Call&)> h) {
  fake.SetHandler([h = std::move(h)](const http::Request& r) -> obv::testing::FakeTransport::Reply {
    return h(ParseCall(r));
  });
}

inline std::vector<Call> Calls(const obv::testing::FakeTransport& fake) {
  std::vector<Call> out;
  for (const auto& r : fake.Requests()) out.push_back(ParseCall(r));
  return out;
}

inline std::vector<Call> CallsOf(const obv::testing::FakeTransport& fake,
                                 const std::string& action) {
  std::vector<Call> out;
  for (auto& c : Calls(fake)) {
    if (Action(c) == action) out.push_back(std::move(c));
  }
  return out;
}

inline http::Response Json(const std::string& body, int status = 200) {
  return http::Response{status, {{"Content-Type", "application/json"}}, body};
}

// A run context of account "u1" on cloud domain "t.example" (plain http, no proxies).
inline std::shared_ptr<obv::testing::AccountState> NewContext() {
  auto mc = std::make_shared<obv::testing::AccountState>();
  auto& c = mc->ObvProdConf;
  c.credential.user_id = "u1";
  c.credential.access_key = "AK";
  c.credential.access_secret = "SK";
  c.credential.region = "rg-central-1";
  c.cloud.domain = "t.example";
  c.cloud.scheme = "http";
  mc->cacheDescInfoUpdateKey = "u1:descinfo_updatekey";
  return mc;
}

// What the description steps take of a run context on the test runtime: the refresher's
// environment, the stores, an edge carrier map and resource groups (both empty until a test
// fills them), and a walk over a client on the transport.
struct DescEnv {
  DescEnv(obv::testing::TestApp& t, obv::testing::AccountState& mc, http::Transport& transport)
      : mc(mc),
        clients(mc.ObvProdConf, mc.endpoint, transport, t.app()),
        pacers(0, t.clock(), t.app().stop),
        env{t.app(), mc.ObvProdConf, mc, clients, pacers.Describe(), mc.updates, t.profile()},
        client(clients.buildClient(false).value()) {}

  DescStores stores() const {
    return {mc.stores.gCacheDescInfo, mc.stores.gCacheTagInfo, mc.stores.gCacheRMInfo};
  }
  DescWalk walk() const { return {env, stores(), carriers, *client, groups}; }
  const config::DeploymentProfile& profile() const { return env.profile; }

  obv::testing::AccountState& mc;
  const metrics::CloudClients clients;
  const metrics::ApiPacers pacers;
  const metrics::RefreshEnv env;
  const std::shared_ptr<sdk::Client> client;
  edgx::EdgxCarriers carriers;
  RMGroupTable groups;
};

}  // namespace obv::descinfo::testing
