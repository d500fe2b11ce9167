// The pull task of one configured metric: opens or reuses the metric's cursor, exports batch
// after batch with "BatchExport", parses and writes the points, and keeps the next cursor in
// the cursor cache. Many pull tasks run at once, each with its own query and client.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "metrics/batch/batch_export.h"
#include "metrics/batch/parse.h"
#include "metrics/metrics_loader/build_client.h"
#include "metrics/metrics_loader/service_endpoint.h"
#include "metrics/metrics_sender/write_metrics.h"
#include "metrics/obvmetrics/query_dim.h"
#include "metrics/progress/savepoint.h"
#include "sdk/client/client.h"
#include "utils/config/deployment_profile.h"
#include "utils/global_vars/runtime.h"
#include "utils/selfmon/registry.h"
#include "utils/tools/error.h"
#include "utils/tools/pacer.h"
#include "utils/tools/sharded_map.h"

namespace obv::metrics {

using obvmetrics::obvMetricQueryDim;

// Cursor cache: cursor key -> cursor.
using CursorStore = tools::ShardedMap<std::string, std::string>;

// What a pull task uses of its collector. The references outlive the task; the cursor cache,
// the progress writer, the endpoint, the pacer and the sink are shared by all pull tasks of the
// collector.
struct PullEnv {
  Runtime rt;
  const config::ObvConf& conf;  // credential, page size, receiver
  const CloudClients& clients;  // one data-service client per pass
  tools::Pacer& pacer;          // the turns of the account's data export calls
  ServiceEndpoint& endpoint;
  std::span<const config::ExportHostPair> export_hosts;
  CursorStore& cursors;
  ProgressWriter& progress;  // told of every cursor stored
  ParseContext parse;
  const metrics_sender::SeriesSink& sink;
};

// Seconds to wait after a batch that brought nothing new: the period minus the whole seconds
// the batch took, at least 5 and at most 30.
int64_t BatchWaitSeconds(int64_t period, int64_t elapsed_seconds);

// Runs pull passes until a stop is requested. track (null: none) counts the task's batches,
// points, failures and reopened cursors.
void fetchMetricLastInner(const PullEnv& env, const std::string& logid,
                          const obvMetricQueryDim& dim, selfmon::MetricTrack* track = nullptr);

// The pause after a pass that brought no batch.
inline constexpr std::chrono::seconds kFailedPassPause{5};
// Attempts of one export ("BatchExport") before the pass gives up.
inline constexpr int kExportAttempts = 3;
// Passes in a row whose exports of one cursor were all answered but unreadable, before the
// cursor is dropped: an answer that never decodes must not hold the metric for ever.
inline constexpr int kUndecodablePassLimit = 3;

// One export call: the decoder and the body that a decoded answer points into, and how many
// attempts of the last call were answered with a body that could not be decoded.
struct ExportCall {
  BatchExportDecoder decoder;
  std::string body;
  int undecodable = 0;
};

// What a pull task carries from one pass to the next.
struct PullTaskState {
  std::string undecodable_cursor;  // the cursor whose answers could not be decoded
  int undecodable_passes = 0;      // passes in a row that ended on it so
};

// One pass: cursor, then batches until a failure, an empty cursor or a stop. True when some
// batch came back.
bool tryGetMetricByCursor(const PullEnv& env, const obvMetricQueryDim& dim,
                          const std::string& logid, PullTaskState& state,
                          selfmon::MetricTrack* track = nullptr);

// The cached cursor while it is still good, else a new one from the service.
Result<std::string> getCursorWrapper(const PullEnv& env, const obvMetricQueryDim& dim,
                                     sdk::client::Client& client, const std::string& key,
                                     const std::string& logid,
                                     selfmon::MetricTrack* track = nullptr);
// The cached cursor; false when there is none.
std::pair<std::string, bool> getMetricCursorIdInCache(const PullEnv& env, const std::string& key);
Result<std::string> getCursorRetry(const PullEnv& env, sdk::client::Client& client,
                                   const obvMetricQueryDim& dim, const std::string& logid);
Result<std::string> getCursor2019(const PullEnv& env, sdk::client::Client& client,
                                  const obvMetricQueryDim& dim, const std::string& logid);

// Up to kExportAttempts attempts of fetchCore2019. The returned answer points into call's
// decoder and body. The error is transient when every attempt failed on the way (transport,
// 5xx, throttling, a cut or unreadable answer): the cursor is still good and is kept for the
// next pass.
Result<const BEResponse*> fetchCoreWrapper(const PullEnv& env, sdk::client::Client& client,
                                           const obvMetricQueryDim& dim, const std::string& cursor,
                                           const std::string& logid, ExportCall& call);
Result<const BEResponse*> fetchCore2019(const PullEnv& env, sdk::client::Client& client,
                                        const std::string& cursor, const std::string& logid,
                                        const obvMetricQueryDim& dim, ExportCall& call);

}  // namespace obv::metrics
