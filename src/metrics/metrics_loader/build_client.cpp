/*
 * Builds a client step by step: the credential first, then time-outs, proxies, cloud settings,
 * clock and observer. A credential that the client refuses is logged and returned as an error
 * before any of the later settings are made.
 */
#include "metrics/metrics_loader/build_client.h"

#include <chrono>

#include "sdk/endpoints/endpoints.h"

namespace obv::metrics {

namespace {
constexpr std::chrono::seconds kClientTimeout{7};
}

Result<std::shared_ptr<sdk::client::Client>> CloudClients::buildClient(
    const config::ObvCredential& cred, bool isDataService) const {
  auto client = std::make_shared<sdk::client::Client>(transport_);
  // A session token selects the STS login, which takes the token besides the key pair; an empty
  // one means the key pair alone.
  if (!cred.sts_token.empty()) {
    if (auto err = client->InitWithStsToken(cred.region, cred.access_key, cred.access_secret,
                                            cred.sts_token)) {
      rt_.log().Error("buildClient create sts client error:{}", err->Error());
      return Fail(err->Error());
    }
  } else if (auto err =
                 client->InitWithAccessKey(cred.region, cred.access_key, cred.access_secret)) {
    rt_.log().Error("buildClient create access client error:{}", err->Error());
    return Fail(err->Error());
  }
  client->SetConnectTimeout(kClientTimeout);
  client->SetReadTimeout(kClientTimeout);
  client->GetConfig().MaxRetryTime = 1;

  const auto& server = conf_.serverconf;
  // Both conditions must hold to leave the proxies out. With "-vpc" in the endpoint, a data client
  // gets none of the three proxy settings, while a describe client of the same collector still
  // gets them.
  const bool vpcData = isDataService && endpoint_.Get().find("-vpc") != std::string::npos;
  if (!vpcData) {
    if (!server.http_proxy.empty()) client->SetHttpProxy(server.http_proxy);
    if (!server.https_proxy.empty()) client->SetHttpsProxy(server.https_proxy);
    if (!server.no_proxy.empty()) client->SetNoProxy(server.no_proxy);
  }

  const auto& cloud = conf_.cloud;
  sdk::config::CloudSettings settings;
  settings.scheme = cloud.scheme.empty() ? "https" : cloud.scheme;
  settings.connect_to = cloud.connect_to;
  settings.domain = cloud.domain;
  settings.endpoints = cloud.endpoints;
  client->SetCloudSettings(std::move(settings));
  if (rt_.clock != nullptr) client->SetClock(*rt_.clock);
  client->SetObserver(observer_);
  return client;
}

}  // namespace obv::metrics
