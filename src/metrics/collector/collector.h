// The collector of one credential: restores its cursors, refreshes the account's metadata,
// then runs the metadata loop and one pull task per configured metric until a stop is
// requested, and saves its cursors. It owns what its tasks share (the run context's stores,
// the cloud client factory, the receiver's client) and hands each task what it uses.
// FetchMetricLast runs on one thread; the tasks it starts end before it returns.
#pragma once

#include <memory>
#include <string>

#include "metrics/metrics_loader/build_client.h"
#include "metrics/metrics_loader/metric_context.h"
#include "metrics/metrics_loader/refresh_env.h"
#include "metrics/metrics_sender/write_metrics.h"
#include "metrics/pull/pull.h"
#include "utils/global_vars/global_vars.h"
#include "utils/http/transport.h"

namespace obv::metrics {

class Collector {
 public:
  // app carries the runtime (with this collector's stop token), the deployment profile and the
  // carrier map; transport reaches the cloud and the receiver. Both outlive the collector.
  Collector(std::shared_ptr<MetricContext> mc, AppContext app, http::Transport& transport);
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Runs the collector until a stop is requested.
  void FetchMetricLast();

  const MetricContext& context() const { return *mc_; }
  // What its pull tasks use (tests drive single passes with it).
  const PullEnv& pull_env() const { return pull_; }

 private:
  void RefreshAndCheckpoint();
  void PullSetup();
  void SaveProgress();

  const std::shared_ptr<MetricContext> mc_;
  const AppContext app_;
  http::Transport& transport_;
  const std::string identity_;  // account identity of cursor keys and log ids
  const CloudClients clients_;
  const Result<metrics_writer::MetricWriterClient> writer_;
  const RefreshEnv refresh_;
  const metrics_sender::SeriesSink sink_;
  const PullEnv pull_;
};

// The dimension text of a pull task: the configured one with "userId" set to the account id.
std::string mergeDimension(const std::string& user_id, const std::string& dimension,
                           const Runtime& rt);

}  // namespace obv::metrics
