#include "metrics/collector/collector.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "metrics/collector/metadata_refresh.h"
#include "metrics/metrics_helper/pickup.h"
#include "metrics/obvmetrics/query_dim.h"
#include "metrics/progress/savepoint.h"
#include "metrics/pull/pull.h"
#include "utils/namespace/catalogue.h"
#include "utils/tools/gofmt.h"
#include "utils/tools/helpers.h"
#include "utils/tools/task_group.h"

namespace obv::metrics {
namespace {

bool NeedsNoStatistics(const std::string& ns) { return nmsp::FactsOf(ns).noStatistics; }

}  // namespace

std::string mergeDimension(const std::string& uid, const std::string& dimension,
                           const Runtime& rt) {
  if (uid.empty()) return dimension;
  if (dimension.empty()) return "{\"userId\":\"" + uid + "\"}";
  try {
    auto j = nlohmann::json::parse(dimension);
    if (!j.is_object()) j = nlohmann::json::object();
    j["userId"] = uid;
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    rt.log().Error("mergeDimension marshal new map err:{}", tools::OneLine(e.what()));
    return "";
  }
}

Collector::Collector(std::shared_ptr<MetricContext> mc, AppContext app, http::Transport& transport)
    : mc_(std::move(mc)),
      app_(std::move(app)),
      transport_(transport),
      identity_(getUniqueKeyForUserIdentityData(mc_->ObvProdConf.credential)),
      clients_(mc_->ObvProdConf, mc_->endpoint, transport, app_),
      writer_(metrics_sender::NewReceiverClient(mc_->ObvProdConf, app_, transport)),
      refresh_{app_, mc_->ObvProdConf, *mc_, clients_, mc_->updates, *app_.Profile},
      sink_{mc_->gCacheMetricInstanceLastTimestamp, mc_->stores, mc_->ObvProdConf,
            app_.Profile.get(), writer_},
      pull_{app_,
            mc_->ObvProdConf,
            clients_,
            mc_->endpoint,
            app_.Profile ? std::span<const config::ExportHostPair>(app_.Profile->export_hosts)
                         : std::span<const config::ExportHostPair>(),
            mc_->gCacheCursorInfo,
            ParseContext{mc_->ObvNmspConf, mc_->ObvProdConf},
            sink_} {}

void Collector::SaveProgress() {
  metrics::SaveProgress(mc_->gCacheCursorInfo, mc_->ObvProdConf.serverconf.log_dir, identity_,
                        app_);
}

// One metadata refresh, timed; then the cursors are saved so that a crash loses at most a
// minute of progress.
void Collector::RefreshAndCheckpoint() {
  const auto start = app_.clock->Now();
  app_.log().Info("FetchMetricLast queryMeta start");
  RunMetadataRefresh(refresh_, *mc_, app_, transport_, app_.LEdgxIspC);
  app_.log().Info("FetchMetricLast queryMeta done time_usage:{}",
                  tools::FormatDuration(app_.clock->Now() - start));
  if (!mc_->ObvProdConf.serverconf.no_savepoint) SaveProgress();
}

void Collector::PullSetup() {
  auto& log = app_.log();
  const auto setup_start = app_.clock->Now();
  tools::TaskGroup pulls;
  for (const auto& product : mc_->ObvProdConf.products) {
    const std::string& ns = product.namespace_;
    for (const auto& group : product.metric_info) {
      for (const auto& metric : group.metric_list) {
        if (nmsp::FactsOf(ns).Skips(metric)) {
          log.Info("FetchMetricLast skip metric {}::{}", ns, metric);
          continue;
        }
        obvMetricQueryDim dim{
            product, metric,
            mergeDimension(mc_->ObvProdConf.credential.user_id, group.dimension, app_),
            group.FmtStatistics, group.period};
        if (dim.Period.empty()) dim.Period = PeriodPickUp(mc_->MMInfo, ns, metric, app_);
        if (dim.Period.empty()) {
          log.Error("FetchMetricLast get period fail namespace:{}, metric:{}", ns, metric);
          continue;
        }
        if (dim.FmtStatistics.empty()) {
          if (std::string stat = StatisticsPickUp(mc_->MMInfo, ns, metric, app_); !stat.empty())
            dim.FmtStatistics = {stat};
        }
        if (dim.FmtStatistics.empty() && !NeedsNoStatistics(ns)) {
          log.Error("FetchMetricLast get statistics fail namespace:{}, metric:{}", ns, metric);
          continue;
        }
        const auto now = app_.clock->Now();
        const std::string logid = identity_ + ":" + ns + ":" + metric + ":" +
                                  std::to_string(std::chrono::system_clock::to_time_t(now));
        log.Info("FetchMetricLast innercall start logid:{} at:{}", logid,
                 tools::FormatLocalTime(now));
        pulls.Spawn("pull:" + metric, [this, logid, dim = std::move(dim)] {
          const auto start = app_.clock->Now();
          fetchMetricLastInner(pull_, logid, dim);
          app_.log().Info("FetchMetricLast innercall succ logid:{}, time_usage:{}", logid,
                          tools::FormatDuration(app_.clock->Now() - start));
        });
      }
    }
  }
  log.Info("FetchMetricLast queryMetric start");
  pulls.Wait();
  log.Info("FetchMetricLast queryMetric done time_usage:{}",
           tools::FormatDuration(app_.clock->Now() - setup_start));
}

void Collector::FetchMetricLast() {
  auto& log = app_.log();
  const auto time_usage = tools::TimeConsumption("FetchMetricLast time_usage", app_);
  log.Info("FetchMetricLast start query at:{}", tools::FormatLocalTime(app_.clock->Now()));

  const auto& c = mc_->ObvProdConf.credential;
  if (c.user_id.empty() || c.access_key.empty() || c.access_secret.empty()) {
    log.Error("FetchMetricLast user info empty uid:{}, ak:{}, sk:{}", c.user_id, c.access_key,
              c.access_secret.empty() ? "" : "******");
    time_usage();
    return;
  }

  const bool savepoint = !mc_->ObvProdConf.serverconf.no_savepoint;
  if (savepoint) RestoreProgress(mc_->gCacheCursorInfo, mc_->ObvProdConf.serverconf.log_dir, app_);

  RefreshAndCheckpoint();

  {
    tools::TaskGroup tasks;
    tasks.Spawn("metaloop", [&] {
      do {
        app_.Sleep(std::chrono::seconds(60));
        RefreshAndCheckpoint();
      } while (!app_.StopRequested());
      log.Info("FetchMetricLast queryMeta stop");
    });
    tasks.Spawn("pullsetup", [&] { PullSetup(); });
    log.Info("FetchMetricLast wait on queryMeta and queryMetric");
  }

  if (savepoint) SaveProgress();
  log.Info("FetchMetricLast done");
  time_usage();
}

}  // namespace obv::metrics
