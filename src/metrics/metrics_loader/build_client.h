// The cloud API client factory of a collector: a client for one credential with the
// exporter's settings (7 s time-outs, one retry, the configured proxies and cloud settings),
// over the collector's transport. A new client is built for every use; it may then be shared by
// the tasks of that use. The factory itself is read-only and safe from any task.
#pragma once

#include <memory>

#include "metrics/metrics_loader/service_endpoint.h"
#include "sdk/client/client.h"
#include "utils/config/obv_conf.h"
#include "utils/global_vars/runtime.h"
#include "utils/http/transport.h"
#include "utils/tools/error.h"

namespace obv::metrics {

class CloudClients {
 public:
  // conf, endpoint, transport and observer (null: none) outlive the factory; the observer
  // learns of every call of the clients built.
  CloudClients(const config::ObvConf& conf, const ServiceEndpoint& endpoint,
               http::Transport& transport, Runtime rt,
               const sdk::client::CallObserver* observer = nullptr)
      : conf_(conf),
        endpoint_(endpoint),
        transport_(transport),
        rt_(std::move(rt)),
        observer_(observer) {}

  // isDataService: the client is for the monitoring data service (Cursor, BatchExport); such a
  // client uses no configured proxy when service_endpoint contains "-vpc".
  Result<std::shared_ptr<sdk::client::Client>> buildClient(bool isDataService) const {
    return buildClient(conf_.credential, isDataService);
  }
  Result<std::shared_ptr<sdk::client::Client>> buildClient(const config::ObvCredential& cred,
                                                           bool isDataService) const;

 private:
  const config::ObvConf& conf_;
  const ServiceEndpoint& endpoint_;
  http::Transport& transport_;
  const Runtime rt_;
  const sdk::client::CallObserver* const observer_;
};

}  // namespace obv::metrics
