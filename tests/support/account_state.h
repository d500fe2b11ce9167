// What a collector keeps for one account, as open members for the tests that drive its parts one
// by one (a collector keeps them private). Header-only.
#pragma once

#include "metrics/cache/item_stores.h"
#include "metrics/cache/update_record.h"
#include "metrics/metrics_loader/build_client.h"
#include "metrics/metrics_loader/cache_keys.h"
#include "metrics/metrics_loader/collector_config.h"
#include "metrics/metrics_loader/service_endpoint.h"
#include "metrics/metrics_meta/metric_meta.h"
#include "metrics/metrics_sender/write_metrics.h"
#include "metrics/pull/pull.h"
#include "utils/config/namespace_conf.h"
#include "utils/config/obv_conf.h"

namespace obv::testing {

struct AccountState : metrics::CacheKeys {
  cache::UpdateRecord updates;
  config::ObvNamespaceConf ObvNmspConf;
  config::ObvConf ObvProdConf;
  cache::ItemStores stores;
  metrics::CursorStore gCacheCursorInfo;
  metrics_meta::MetricMetaRef MMInfo;
  metrics_sender::DuplicateFilter gCacheMetricInstanceLastTimestamp;
  metrics::ServiceEndpoint endpoint;

  // A client of these settings for cred, as the collector's factory builds it.
  Result<std::shared_ptr<sdk::client::Client>> BuildClient(const config::ObvCredential& cred,
                                                           bool isDataService, const Runtime& rt,
                                                           http::Transport& transport) const {
    return metrics::CloudClients(ObvProdConf, endpoint, transport, rt)
        .buildClient(cred, isDataService);
  }
  // The cache keys of the configured credential.
  void InitKeys() {
    metrics::InitCacheStrategy(*this,
                               metrics::getUniqueKeyForUserIdentityMeta(ObvProdConf.credential));
  }
};

}  // namespace obv::testing
