// The collector of one credential: restores its cursors, refreshes the account's metadata,
// then runs the metadata loop and one pull task per configured metric until a stop is
// requested, and saves its cursors. It owns what its tasks share (the run context's stores,
// the cloud client factory and the pacing of its calls, the receiver's client) and hands each
// task what it uses.
// FetchMetricLast runs on one thread; the tasks it starts end before it returns.
#pragma once

#include <memory>
#include <string>

#include "metrics/cache/item_stores.h"
#include "metrics/cache/update_record.h"
#include "metrics/collector/cache_pruner.h"
#include "metrics/metrics_loader/api_pacers.h"
#include "metrics/metrics_loader/build_client.h"
#include "metrics/metrics_loader/call_tracking.h"
#include "metrics/metrics_loader/collector_config.h"
#include "metrics/metrics_loader/refresh_env.h"
#include "metrics/metrics_loader/service_endpoint.h"
#include "metrics/metrics_meta/metric_meta.h"
#include "metrics/metrics_sender/write_metrics.h"
#include "metrics/pull/pull.h"
#include "utils/config/deployment_profile.h"
#include "utils/edgx_isp_info/edgx_isp_info.h"
#include "utils/global_vars/runtime.h"
#include "utils/http/transport.h"
#include "utils/selfmon/registry.h"

namespace obv::metrics {

class Collector {
 public:
  // rt carries the logger, the clock and this collector's stop token; profile, carriers and
  // transport (which reaches the cloud and the receiver) outlive the collector. registry: the
  // process's self-metrics, which outlive it too (null: the collector keeps its own).
  Collector(CollectorConfig config, Runtime rt,
            std::shared_ptr<const config::DeploymentProfile> profile,
            const edgx::EdgxCarriers& carriers, http::Transport& transport,
            selfmon::Registry* registry = nullptr);
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Runs the collector until a stop is requested.
  void FetchMetricLast();

  const config::ObvConf& conf() const { return config_.conf; }
  const cache::ItemStores& stores() const { return stores_; }
  const CursorStore& cursors() const { return cursors_; }
  // What its pull tasks use (tests drive single passes with it).
  const PullEnv& pull_env() const { return pull_; }
  const selfmon::CollectorTrack& track() const { return track_; }

 private:
  void RefreshAndCheckpoint();
  void PullSetup();

  // Immutable once built.
  const CollectorConfig config_;
  const Runtime rt_;
  const std::shared_ptr<const config::DeploymentProfile> profile_;
  const edgx::EdgxCarriers& carriers_;
  const std::string identity_;  // account identity of cursor keys and log ids
  const std::unique_ptr<selfmon::Registry> own_registry_;  // when none was given
  selfmon::Registry& registry_;
  selfmon::CollectorTrack& track_;
  const CallTracking calls_;  // every cloud call of the collector's clients

  // What the collector's tasks share; each is safe for concurrent use.
  cache::UpdateRecord updates_;
  cache::ItemStores stores_;
  CursorStore cursors_;
  ProgressWriter progress_;
  metrics_meta::MetricMetaRef meta_;
  metrics_sender::DuplicateFilter filter_;
  CachePruner pruner_{filter_, stores_};  // stepped by the metadata loop
  ServiceEndpoint endpoint_;              // as the pull tasks rewrite it

  const CloudClients clients_;
  ApiPacers pacers_;  // the account's cloud calls, per kind
  const Result<metrics_writer::MetricWriterClient> writer_;
  const RefreshEnv refresh_;
  const metrics_sender::SeriesSink sink_;
  const PullEnv pull_;
};

// The dimension text of a pull task: the configured one with "userId" set to the account id.
std::string mergeDimension(const std::string& user_id, const std::string& dimension,
                           const Runtime& rt);

}  // namespace obv::metrics
