#include "metrics/metrics_sender/write_metrics.h"

#include "utils/tools/helpers.h"

namespace obv::metrics_sender {

SeriesBuilder::SeriesBuilder(metrics::MetricContext& mc, obvmetrics::ObvMetricList& list,
                             const obvmetrics::obvMetricQueryDim& q, const AppContext& app)
    : mc_(mc),
      list_(list),
      q_(q),
      app_(app),
      debug_(app.log().Enabled(logs::Level::Debug)),
      plan_(obvmetrics::MakeSeriesPlan(mc, q.Product.namespace_, app)),
      key_(q.Product.namespace_ + ":" + q.Metric + ":"),
      key_prefix_(key_.size()) {
  list.storage.pins.reserve(list.storage.pins.size() + list.size() * 3);
}

const MetricPoint* SeriesBuilder::Next(const obvmetrics::ObvMetric& p) {
  key_.resize(key_prefix_);
  key_.append(p.DistinctID);
  const int64_t ts = p.MetricValue.Timestamp;
  bool seen = false;
  mc_.gCacheMetricInstanceLastTimestamp.Update(tools::PrehashedKey(key_), [&](const int64_t* last) {
    seen = last != nullptr && *last >= ts;
    return std::optional<int64_t>(seen ? *last : ts);
  });
  if (seen) {
    if (debug_) {
      app_.log().Debug("writeMetricsToPrometheus invalid timestamp skip data:[{}:{}:{}] {}",
                       q_.Product.namespace_, q_.Metric, p.DistinctID,
                       obvmetrics::ObvMetricJson(p));
    }
    return nullptr;
  }
  obvmetrics::FormatData(p, plan_, mc_, list_.storage, point_);
  return &point_;
}

Delivery writeMetricsToPrometheus(metrics::MetricContext& mc, obvmetrics::ObvMetricList& list,
                                  const obvmetrics::obvMetricQueryDim& q, const std::string& logid,
                                  const AppContext& app, http::Transport& transport) {
  auto& log = app.log();
  if (list.empty()) {
    log.Info("writeMetricsToPrometheus emptydata logid:{}", logid);
    return Delivery::kDelivered;
  }
  // Each series is encoded as soon as it is built, while its texts are in cache.
  const auto parse_start = app.clock->Now();
  metrics_writer::WriteRequestEncoder& encoder = metrics_writer::TaskEncoder();
  encoder.Reset();
  SeriesBuilder builder(mc, list, q, app);
  for (const auto& p : list.points) {
    if (const MetricPoint* series = builder.Next(p)) encoder.Add(*series);
  }
  const auto parse_time = app.clock->Now() - parse_start;

  const auto req_start = app.clock->Now();
  const auto& remote = mc.ObvProdConf.remote_prom;
  auto client = metrics_writer::NewMetricsWriterClient(remote.endpoint, kRemoteWriteTimeout,
                                                       remote.basic_auth.username,
                                                       remote.basic_auth.password, &app, transport);
  if (!client) {
    log.Error("writeMetricsToPrometheus init client fail logid:{}, err:{}", logid, client.error());
    return Delivery::kRejected;
  }
  const auto outcome = metrics_writer::RemoteWriteEncoded(*client, encoder, app);
  const std::string parse_tu = tools::SinceInMilliSecondsByDuration(parse_time);
  const std::string req_tu = tools::SinceInMilliSeconds(req_start, app);
  if (outcome.delivery == Delivery::kDelivered) {
    log.Info(
        "writeMetricsToPrometheus write succ logid:{}, endpoint:{}, datacnt:{}, "
        "parse_time_usage:{}, req_time_usage:{}",
        logid, remote.endpoint, list.size(), parse_tu, req_tu);
  } else {
    log.Error(
        "writeMetricsToPrometheus write fail logid:{}, endpoint:{}, datacnt:{}, "
        "parse_time_usage:{}, req_time_usage:{}, err:{}",
        logid, remote.endpoint, list.size(), parse_tu, req_tu, outcome.err);
  }
  return outcome.delivery;
}

}  // namespace obv::metrics_sender
