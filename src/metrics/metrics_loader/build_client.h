// The cloud API client factory of a collector: a client for one credential with the
// exporter's settings (7 s time-outs, one retry, the configured proxies and cloud settings).
// A new client is built for every use; it may then be shared by the tasks of that use.
#pragma once

#include <memory>

#include "metrics/metrics_loader/metric_context.h"
#include "sdk/client/client.h"
#include "utils/config/obv_conf.h"
#include "utils/global_vars/global_vars.h"
#include "utils/http/transport.h"
#include "utils/tools/error.h"

namespace obv::metrics {

// isDataService: the client is for the monitoring data service (Cursor, BatchExport); such a
// client uses no configured proxy when service_endpoint contains "-vpc".
Result<std::shared_ptr<sdk::client::Client>> buildClient(
    const MetricContext& mc, const config::ObvCredential& cred, bool isDataService,
    const AppContext& app, http::Transport& transport = http::DefaultTransport());

}  // namespace obv::metrics
