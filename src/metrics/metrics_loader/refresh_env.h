// What a metadata refresher uses of its collector: the runtime, the configuration, the cache
// keys, the cloud client factory with the pacing of the describe calls, the update record and
// the deployment tables. The stores a refresher writes are passed beside it. The references
// outlive every refresh; the update record and the pacing are shared by the refreshers of one
// collector, everything else is read-only.
#pragma once

#include <memory>
#include <string_view>

#include "metrics/cache/update_record.h"
#include "metrics/metrics_loader/build_client.h"
#include "metrics/metrics_loader/cache_keys.h"
#include "sdk/client/call_pacing.h"
#include "utils/config/deployment_profile.h"
#include "utils/config/obv_conf.h"
#include "utils/global_vars/runtime.h"
#include "utils/tools/helpers.h"

namespace obv::metrics {

struct RefreshEnv {
  Runtime rt;
  const config::ObvConf& conf;
  const CacheKeys& keys;
  const CloudClients& clients;
  const sdk::client::CallPacing& pacing;  // per describe service of the account
  cache::UpdateRecord& updates;
  const config::DeploymentProfile& profile;
  // Told of every call of the refresh's clients (its kind's track); null: the factory's.
  const sdk::client::CallObserver* observer = nullptr;

  // A client for one refresh, its calls paced.
  Result<std::shared_ptr<sdk::client::Client>> BuildClient() const {
    auto client = clients.buildClient(false);
    if (client) {
      (*client)->SetPacing(&pacing);
      if (observer != nullptr) (*client)->SetObserver(observer);
    }
    return client;
  }
  // The same; null after the error line "<failure_prefix><error>".
  std::shared_ptr<sdk::client::Client> ClientOrLog(std::string_view failure_prefix) const {
    auto client = BuildClient();
    if (client) return std::move(*client);
    rt.log().Error("{}{}", failure_prefix, tools::StringfyError(client.error()));
    return nullptr;
  }
};

}  // namespace obv::metrics
