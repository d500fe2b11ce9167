#include "metrics/metrics_sender/write_metrics.h"

#include "metrics/obvmetrics/format_data.h"
#include "utils/tools/helpers.h"

namespace obv::metrics_sender {

std::vector<MetricPoint> FilterAndFormat(metrics::MetricContext& mc,
                                         obvmetrics::ObvMetricList& list,
                                         const obvmetrics::obvMetricQueryDim& q,
                                         const AppContext& app) {
  auto& log = app.log();
  const bool debug = log.Enabled(logs::Level::Debug);
  std::vector<MetricPoint> out;
  out.reserve(list.size());
  const obvmetrics::SeriesPlan plan = obvmetrics::MakeSeriesPlan(mc, q.Product.namespace_, app);
  list.storage.pins.reserve(list.storage.pins.size() + list.size() * 3);

  std::string key = q.Product.namespace_ + ":" + q.Metric + ":";
  const size_t prefix = key.size();
  for (const obvmetrics::ObvMetric& p : list.points) {
    key.resize(prefix);
    key.append(p.DistinctID);
    const int64_t ts = p.MetricValue.Timestamp;
    bool seen = false;
    mc.gCacheMetricInstanceLastTimestamp.Update(key, [&](const int64_t* last) {
      seen = last != nullptr && *last >= ts;
      return std::optional<int64_t>(seen ? *last : ts);
    });
    if (seen) {
      if (debug) {
        log.Debug("writeMetricsToPrometheus invalid timestamp skip data:[{}:{}:{}] {}",
                  q.Product.namespace_, q.Metric, p.DistinctID, obvmetrics::ObvMetricJson(p));
      }
      continue;
    }
    out.push_back(obvmetrics::FormatData(p, plan, mc, list.storage));
  }
  return out;
}

Delivery writeMetricsToPrometheus(metrics::MetricContext& mc, obvmetrics::ObvMetricList& list,
                                  const obvmetrics::obvMetricQueryDim& q, const std::string& logid,
                                  const AppContext& app, http::Transport& transport) {
  auto& log = app.log();
  if (list.empty()) {
    log.Info("writeMetricsToPrometheus emptydata logid:{}", logid);
    return Delivery::kDelivered;
  }
  const auto parse_start = app.clock->Now();
  const std::vector<MetricPoint> series = FilterAndFormat(mc, list, q, app);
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
  const auto outcome = metrics_writer::RemoteWrite(*client, series, app);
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
