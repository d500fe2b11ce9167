// Kept apart so that only callers of this overload link the process's HTTP transport.
#include "metrics/metrics_sender/write_metrics.h"

namespace obv::metrics_sender {

Delivery writeMetricsToPrometheus(metrics::MetricContext& mc, obvmetrics::ObvMetricList& list,
                                  const obvmetrics::obvMetricQueryDim& q, const std::string& logid,
                                  const AppContext& app) {
  return writeMetricsToPrometheus(mc, list, q, logid, app, http::DefaultTransport());
}

}  // namespace obv::metrics_sender
