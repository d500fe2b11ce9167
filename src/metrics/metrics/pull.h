// The pull task of one configured metric: opens or reuses the metric's cursor, exports batch
// after batch with "BatchExport", parses and writes the points, and keeps the next cursor in
// the cursor cache. Many pull tasks run at once, each with its own query and client.
#pragma once

#include <string>

#include "metrics/metrics/batch_export.h"
#include "metrics/metrics_loader/metric_context.h"
#include "metrics/obvmetrics/query_dim.h"
#include "sdk/client/client.h"
#include "utils/global_vars/global_vars.h"
#include "utils/http/transport.h"
#include "utils/tools/error.h"

namespace obv::metrics {

using obvmetrics::obvMetricQueryDim;

// Seconds to wait after a batch that brought nothing new: the period minus the whole seconds
// the batch took, at least 5 and at most 30.
int64_t BatchWaitSeconds(int64_t period, int64_t elapsed_seconds);

// Runs pull passes until the stop flag is set.
void fetchMetricLastInner(MetricContext& mc, const std::string& logid, const obvMetricQueryDim& dim,
                          const AppContext& app,
                          http::Transport& transport = http::DefaultTransport());

// One pass: cursor, then batches until a failure, an empty cursor or the stop flag.
void tryGetMetricByCursor(MetricContext& mc, const obvMetricQueryDim& dim, const std::string& logid,
                          const AppContext& app,
                          http::Transport& transport = http::DefaultTransport());

// The cached cursor while it is still good, else a new one from the service.
Result<std::string> getCursorWrapper(MetricContext& mc, const obvMetricQueryDim& dim,
                                     sdk::client::Client& client, const std::string& key,
                                     const std::string& logid, const AppContext& app);
// The cached cursor; false when there is none.
std::pair<std::string, bool> getMetricCursorIdInCache(MetricContext& mc, const std::string& key,
                                                      const AppContext& app);
Result<std::string> getCursorRetry(MetricContext& mc, sdk::client::Client& client,
                                   const obvMetricQueryDim& dim, const std::string& logid,
                                   const AppContext& app);
Result<std::string> getCursor2019(MetricContext& mc, sdk::client::Client& client,
                                  const obvMetricQueryDim& dim, const std::string& logid,
                                  const AppContext& app);

// The outcome of an export with its retries. transient: every attempt failed on the way
// (transport, 5xx, throttling), so the cursor is still good and is kept for the next pass.
struct ExportFailure {
  Error err;
  bool transient = false;
};

// Up to 3 attempts of fetchCore2019. body receives the answer's bytes; the returned answer
// points into decoder and body.
std::expected<const BEResponse*, ExportFailure> fetchCoreWrapper(
    MetricContext& mc, sdk::client::Client& client, const obvMetricQueryDim& dim,
    const std::string& cursor, const std::string& logid, BatchExportDecoder& decoder,
    std::string& body, const AppContext& app);
std::expected<const BEResponse*, ExportFailure> fetchCore2019(
    MetricContext& mc, sdk::client::Client& client, const std::string& cursor,
    const std::string& logid, const obvMetricQueryDim& dim, BatchExportDecoder& decoder,
    std::string& body, const AppContext& app);

}  // namespace obv::metrics
