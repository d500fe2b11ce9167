/*
 * Runs the collector of one credential as free functions over a shared MetricContext and
 * AppContext. FetchMetricLast checks the credential, restores the cursors and refreshes metadata
 * once before it starts two tasks, the minute loop that refreshes and saves, and the setup that
 * starts the pulls. The first refresh must precede the setup, which takes missing periods and
 * statistics from the context. Both contexts are passed by reference into the tasks and have to
 * outlive them.
 */
#include "metrics/collector/fetch_metric_last.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "metrics/collector/metadata_refresh.h"
#include "metrics/metrics/pull.h"
#include "metrics/metrics/savepoint.h"
#include "metrics/metrics_helper/pickup.h"
#include "metrics/obvmetrics/query_dim.h"
#include "utils/namespace/catalogue.h"
#include "utils/tools/gofmt.h"
#include "utils/tools/helpers.h"
#include "utils/tools/task_group.h"

namespace obv::metrics {
namespace {

bool NeedsNoStatistics(const std::string& ns) { return nmsp::FactsOf(ns).noStatistics; }

// One metadata refresh, timed; then the cursors are saved so that a crash loses at most a
// minute of progress.
void RefreshAndCheckpoint(MetricContext& mc, const AppContext& app) {
  const auto start = app.clock->Now();
  app.log().Info("FetchMetricLast queryMeta start");
  RunMetadataRefresh(mc, app);
  app.log().Info("FetchMetricLast queryMeta done time_usage:{}",
                 tools::FormatDuration(app.clock->Now() - start));
  if (!mc.ObvProdConf.serverconf.no_savepoint) SaveProgress(mc, app);
}

// Builds a query per configured metric and starts a task for it, then waits for them all. The
// configuration is walked once, so a metric left out for want of a period or statistics stays out
// for this run.
void PullSetup(MetricContext& mc, const AppContext& app) {
  auto& log = app.log();
  const auto setup_start = app.clock->Now();
  tools::TaskGroup pulls;
  for (const auto& product : mc.ObvProdConf.products) {
    const std::string& ns = product.namespace_;
    for (const auto& group : product.metric_info) {
      for (const auto& metric : group.metric_list) {
        if (nmsp::FactsOf(ns).Skips(metric)) {
          log.Info("FetchMetricLast skip metric {}::{}", ns, metric);
          continue;
        }
        obvMetricQueryDim dim{product, metric, mergeDimension(mc, group.dimension, app),
                              group.FmtStatistics, group.period};
        // The metadata is a fallback for an empty setting and does not override a configured
        // period.
        if (dim.Period.empty()) dim.Period = PeriodPickUp(mc, ns, metric, app);
        if (dim.Period.empty()) {
          log.Error("FetchMetricLast get period fail namespace:{}, metric:{}", ns, metric);
          continue;
        }
        if (dim.FmtStatistics.empty()) {
          if (std::string stat = StatisticsPickUp(mc, ns, metric, app); !stat.empty())
            dim.FmtStatistics = {stat};
        }
        // An empty list is acceptable just for namespaces flagged noStatistics.
        if (dim.FmtStatistics.empty() && !NeedsNoStatistics(ns)) {
          log.Error("FetchMetricLast get statistics fail namespace:{}, metric:{}", ns, metric);
          continue;
        }
        const auto now = app.clock->Now();
        // The start time in Unix seconds ends the id, which tells apart the log lines of
        // successive runs: <identity>:<namespace>:<metric>:1700000000.
        const std::string logid = getUniqueKeyForUserIdentityData(mc, app) + ":" + ns + ":" +
                                  metric + ":" +
                                  std::to_string(std::chrono::system_clock::to_time_t(now));
        log.Info("FetchMetricLast innercall start logid:{} at:{}", logid,
                 tools::FormatLocalTime(now));
        // The log id and dimension belong to the task because the loop variables go away; the
        // contexts are borrowed, which the Wait below makes valid for this function's references.
        pulls.Spawn("pull:" + metric, [&mc, &app, logid, dim = std::move(dim)] {
          const auto start = app.clock->Now();
          fetchMetricLastInner(mc, logid, dim, app);
          app.log().Info("FetchMetricLast innercall succ logid:{}, time_usage:{}", logid,
                         tools::FormatDuration(app.clock->Now() - start));
        });
      }
    }
  }
  log.Info("FetchMetricLast queryMetric start");
  pulls.Wait();
  log.Info("FetchMetricLast queryMetric done time_usage:{}",
           tools::FormatDuration(app.clock->Now() - setup_start));
}

}  // namespace

// Returns the dimension untouched when there is no account id, and an empty string when the text
// is not JSON. An existing "userId" is overwritten: {"userId":"7"} with id 42 gives
// {"userId":"42"}.
std::string mergeDimension(const MetricContext& mc, const std::string& dimension,
                           const AppContext& app) {
  const std::string& uid = mc.ObvProdConf.credential.user_id;
  if (uid.empty()) return dimension;
  if (dimension.empty()) return "{\"userId\":\"" + uid + "\"}";
  try {
    auto j = nlohmann::json::parse(dimension);
    // Indexing by key throws on an array or scalar, so such a value gives way to an empty object
    // first.
    if (!j.is_object()) j = nlohmann::json::object();
    j["userId"] = uid;
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    app.log().Error("mergeDimension marshal new map err:{}", tools::OneLine(e.what()));
    return "";
  }
}

void FetchMetricLast(MetricContext& mc, const AppContext& app) {
  auto& log = app.log();
  const auto time_usage = tools::TimeConsumption("FetchMetricLast time_usage", app);
  log.Info("FetchMetricLast start query at:{}", tools::FormatLocalTime(app.clock->Now()));

  const auto& c = mc.ObvProdConf.credential;
  if (c.user_id.empty() || c.access_key.empty() || c.access_secret.empty()) {
    log.Error("FetchMetricLast user info empty uid:{}, ak:{}, sk:{}", c.user_id, c.access_key,
              c.access_secret.empty() ? "" : "******");
    // The end is reported on this early exit too, so gStopDone hears from a collector that did no
    // work.
    gStopDone.Report();
    time_usage();
    return;
  }

  const bool savepoint = !mc.ObvProdConf.serverconf.no_savepoint;
  if (savepoint) RestoreProgress(mc, app);

  RefreshAndCheckpoint(mc, app);

  {
    tools::TaskGroup tasks;
    tasks.Spawn("metaloop", [&] {
      // The stop is checked after the work: one requested during the sleep still gets a last
      // refresh and save.
      do {
        tools::ContextWrappedSleep(std::chrono::seconds(60), app);
        RefreshAndCheckpoint(mc, app);
      } while (!StopRequested());
      log.Info("FetchMetricLast queryMeta stop");
    });
    tasks.Spawn("pullsetup", [&] { PullSetup(mc, app); });
    log.Info("FetchMetricLast wait on queryMeta and queryMetric");
  }

  // Saved after the block has ended the tasks and before the end is reported, so the report
  // implies that the save has been attempted.
  if (savepoint) SaveProgress(mc, app);
  gStopDone.Report();
  log.Info("FetchMetricLast done");
  time_usage();
}

}  // namespace obv::metrics
