/*
 * Runs a collector from credential check to final checkpoint. The constructor wires clients,
 * pacers, stores and cursors into the environments that the refresh and the pulls use.
 * FetchMetricLast restores the cursors and refreshes metadata on its own thread, then starts the
 * metadata loop, the pull setup and, with savepoints on, the progress writer. The first refresh
 * has to come before the pull setup, which looks up missing periods and statistics in the
 * metadata. The tasks share the stores, cursors and duplicate filter, and the last checkpoint
 * follows their end.
 */
#include "metrics/collector/collector.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "metrics/collector/metadata_refresh.h"
#include "metrics/metrics_helper/pickup.h"
#include "metrics/obvmetrics/query_dim.h"
#include "metrics/progress/savepoint.h"
#include "metrics/pull/pull.h"
#include "utils/config/conf_secrets.h"
#include "utils/namespace/catalogue.h"
#include "utils/tools/gofmt.h"
#include "utils/tools/helpers.h"
#include "utils/tools/parse_int.h"
#include "utils/tools/task_group.h"
#include "utils/tools/unix_time.h"

namespace obv::metrics {
namespace {

bool NeedsNoStatistics(const std::string& ns) { return nmsp::FactsOf(ns).noStatistics; }

}  // namespace

// Without an account id the dimension passes through unchanged; without a dimension the object is
// built directly. Otherwise the text is parsed and "userId" is added or overwritten:
// {"instanceId":"i-1"} with id 42 becomes {"instanceId":"i-1","userId":"42"}. Text that does not
// parse is logged and gives an empty string.
std::string mergeDimension(const std::string& uid, const std::string& dimension,
                           const Runtime& rt) {
  if (uid.empty()) return dimension;
  if (dimension.empty()) return "{\"userId\":\"" + uid + "\"}";
  try {
    auto j = nlohmann::json::parse(dimension);
    // An array or scalar is valid JSON but cannot take a key, so it is replaced, not extended: [1]
    // with id 42 ends as {"userId":"42"}.
    if (!j.is_object()) j = nlohmann::json::object();
    j["userId"] = uid;
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    rt.log().Error("mergeDimension marshal new map err:{}", tools::OneLine(e.what()));
    return "";
  }
}

// Members are initialized in the order the class declares them, whatever the order here. That
// order matters: calls_ needs track_, which needs registry_, which may refer to *own_registry_;
// refresh_, sink_ and pull_ come last because they are built from the others. The initializers
// read config_ and rt_ rather than the parameters, which have been moved from.
Collector::Collector(CollectorConfig config, Runtime rt,
                     std::shared_ptr<const config::DeploymentProfile> profile,
                     const edgx::EdgxCarriers& carriers, http::Transport& transport,
                     selfmon::Registry* registry)
    : config_(std::move(config)),
      rt_(std::move(rt)),
      profile_(std::move(profile)),
      carriers_(carriers),
      identity_(getUniqueKeyForUserIdentityData(config_.conf.credential)),
      own_registry_(registry != nullptr ? nullptr
                                        : std::make_unique<selfmon::Registry>("", "", *rt_.clock)),
      registry_(registry != nullptr ? *registry : *own_registry_),
      track_(registry_.AddCollector(config_.conf.credential.user_id,
                                    config_.conf.credential.access_key)),
      calls_(track_, nullptr, *rt_.clock),
      progress_(
          cursors_,
          ProgressFilePath(config_.conf.serverconf.log_dir, config_.conf.serverconf.shard.index),
          identity_, rt_),
      clients_(config_.conf, endpoint_, transport, rt_, &calls_),
      pacers_(config_.conf.serverconf.api_budget, *rt_.clock, rt_.stop),
      writer_([&] {
        // A client that was built gets the receiver's counters before it is stored in the const
        // writer_. A failed build keeps its error in the Result, and construction goes on.
        auto writer = metrics_sender::NewReceiverClient(config_.conf, rt_, transport);
        if (writer) writer->track = &registry_.receiver();
        return writer;
      }()),
      refresh_{rt_, config_.conf, config_.keys, clients_, pacers_.Describe(), updates_, *profile_},
      sink_{filter_, stores_, config_.conf, profile_.get(), writer_},
      pull_{rt_,
            config_.conf,
            clients_,
            pacers_.DataPacer(),
            endpoint_,
            std::span<const config::ExportHostPair>(profile_->export_hosts),
            cursors_,
            progress_,
            ParseContext{config_.rules, config_.conf, endpoint_},
            sink_} {
  // clients_ and pull_ have been handed endpoint_ by now, but no call goes out before
  // FetchMetricLast, so the configured value is in place in time.
  endpoint_.Set(config_.conf.serverconf.service_endpoint);
}

// One metadata refresh, timed; then the cursors are checkpointed (flushed to the disk).
void Collector::RefreshAndCheckpoint() {
  const auto start = rt_.clock->Now();
  rt_.log().Info("FetchMetricLast queryMeta start");
  RunMetadataRefresh(refresh_, stores_, meta_, carriers_, &track_);
  track_.SetCacheSizes(stores_.gCacheSeriesEnrichment.Size(), filter_.Size());
  rt_.log().Info("FetchMetricLast queryMeta done time_usage:{}",
                 tools::FormatDuration(rt_.clock->Now() - start));
  if (!config_.conf.serverconf.no_savepoint) progress_.Checkpoint();
}

// Walks the configuration once, starts a pull task per usable metric and blocks until those tasks
// end. A metric passed over here for want of a period or statistics is not tried again by later
// metadata refreshes.
void Collector::PullSetup() {
  auto& log = rt_.log();
  const auto setup_start = rt_.clock->Now();
  tools::TaskGroup pulls;
  for (const auto& product : config_.conf.products) {
    const std::string& ns = product.namespace_;
    for (const auto& group : product.metric_info) {
      for (const auto& metric : group.metric_list) {
        if (nmsp::FactsOf(ns).Skips(metric)) {
          log.Info("FetchMetricLast skip metric {}::{}", ns, metric);
          continue;
        }
        obvMetricQueryDim dim{product, metric,
                              mergeDimension(config_.conf.credential.user_id, group.dimension, rt_),
                              group.FmtStatistics, group.period};
        // A configured period wins; the metadata is asked only when there is none.
        if (dim.Period.empty()) dim.Period = PeriodPickUp(meta_, ns, metric, rt_);
        if (dim.Period.empty()) {
          log.Error("FetchMetricLast get period fail namespace:{}, metric:{}", ns, metric);
          continue;
        }
        if (dim.FmtStatistics.empty()) {
          if (std::string stat = StatisticsPickUp(meta_, ns, metric, rt_); !stat.empty())
            dim.FmtStatistics = {stat};
        }
        // Namespaces flagged noStatistics go on with an empty list; for others it means there is
        // nothing to query.
        if (dim.FmtStatistics.empty() && !NeedsNoStatistics(ns)) {
          log.Error("FetchMetricLast get statistics fail namespace:{}, metric:{}", ns, metric);
          continue;
        }
        const auto now = rt_.clock->Now();
        const std::string logid = identity_ + ":" + ns + ":" + metric + ":" +
                                  std::to_string(std::chrono::system_clock::to_time_t(now));
        log.Info("FetchMetricLast innercall start logid:{} at:{}", logid,
                 tools::FormatLocalTime(now));
        // A period that does not parse is tracked as 0, while the pull still receives the original
        // text in dim.Period.
        int64_t period = 0;
        if (auto p = tools::ParseInt(dim.Period)) period = *p;
        selfmon::MetricTrack* track = &track_.Metric(ns, metric, period);
        // The task outlives this loop iteration, so it owns its log id and dimension; dim is moved
        // from and must not be used below. Capturing this is sound because Wait runs before the
        // function returns.
        pulls.Spawn("pull:" + metric, [this, logid, track, dim = std::move(dim)] {
          const auto start = rt_.clock->Now();
          fetchMetricLastInner(pull_, logid, dim, track);
          rt_.log().Info("FetchMetricLast innercall succ logid:{}, time_usage:{}", logid,
                         tools::FormatDuration(rt_.clock->Now() - start));
        });
      }
    }
  }
  track_.PullTasksStarted();
  log.Info("FetchMetricLast queryMetric start");
  pulls.Wait();
  log.Info("FetchMetricLast queryMetric done time_usage:{}",
           tools::FormatDuration(rt_.clock->Now() - setup_start));
}

void Collector::FetchMetricLast() {
  auto& log = rt_.log();
  const auto time_usage = tools::TimeConsumption("FetchMetricLast time_usage", rt_);
  log.Info("FetchMetricLast start query at:{}", tools::FormatLocalTime(rt_.clock->Now()));

  const auto& c = config_.conf.credential;
  // All three parts are required. The run ends here before any cursor is restored or any task
  // started, and the track records the reason.
  if (c.user_id.empty() || c.access_key.empty() || c.access_secret.empty()) {
    log.Error("FetchMetricLast user info empty uid:{}, ak:{}, sk:{}", c.user_id, c.access_key,
              config::MaskSecret(c.access_secret));
    track_.Failed("the credential is incomplete");
    time_usage();
    return;
  }

  const bool savepoint = !config_.conf.serverconf.no_savepoint;
  // Cursors are restored before the first refresh, whose checkpoint would otherwise write out an
  // empty cursor store.
  if (savepoint) RestoreProgress(cursors_, progress_.path(), rt_);

  RefreshAndCheckpoint();

  {
    // The tasks capture locals by reference, so the group has its own block: its tasks end with
    // it, before the final checkpoint.
    tools::TaskGroup tasks;
    tasks.Spawn("metaloop", [&] {
      // The sleep comes first because a refresh has just run. The stop is tested last, so a stop
      // requested during the sleep is still followed by one more refresh and prune.
      do {
        rt_.Sleep(std::chrono::seconds(60));
        RefreshAndCheckpoint();
        // Pruning follows the refresh so that departed resources are judged by the stores as just
        // updated.
        pruner_.Step(tools::UnixSeconds(*rt_.clock));
      } while (!rt_.StopRequested());
      log.Info("FetchMetricLast queryMeta stop");
    });
    tasks.Spawn("pullsetup", [&] { PullSetup(); });
    // The cursors of delivered batches, once a second between checkpoints.
    if (savepoint) tasks.Spawn("progress", [&] { progress_.Run(); });
    log.Info("FetchMetricLast wait on queryMeta and queryMetric");
  }

  // With the pull tasks ended, this captures the cursors they moved after the previous checkpoint.
  if (savepoint) progress_.Checkpoint();
  log.Info("FetchMetricLast done");
  time_usage();
}

}  // namespace obv::metrics
