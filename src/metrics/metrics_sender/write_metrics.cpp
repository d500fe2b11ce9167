/*
 * Takes a parsed batch through the duplicate filter, formats what passes and hands it to the
 * receiver as one remote write. writeMetricsToPrometheus drives a SeriesBuilder, whose constructor
 * settles the filter and the item lookups for the whole batch; Next then yields the series point
 * by point for the encoder. The filter is shared between batches, and its entries move forward
 * when the builder is made, before the request is sent.
 */
#include "metrics/metrics_sender/write_metrics.h"

#include <algorithm>
#include <climits>

#include "utils/tools/helpers.h"
#include "utils/tools/parse_int.h"

namespace obv::metrics_sender {

int32_t KeepSeconds(std::string_view period) {
  constexpr int64_t kFloor = 2 * 3600;
  const auto seconds = tools::ParseInt(period);
  // Ten periods exceed the floor only above 720 s: "60" gives 7200, "900" gives 9000. Zero and
  // negative periods end at the floor too.
  if (!seconds || *seconds <= kFloor / 10) return kFloor;
  // Capped before multiplying so that the product fits int32_t: at most 214748364 * 10 =
  // 2147483640.
  return static_cast<int32_t>(std::min<int64_t>(*seconds, INT32_MAX / 10) * 10);
}

// An entry with time 1000 and keep 7200 stays at now 8200 and goes at 8201.
size_t ForgetSilentSeries(DuplicateFilter& filter, size_t shard, int64_t now) {
  return filter.EraseIfInShard(
      shard, [now](const tools::TextDigest&, const LastWrite& w) { return w.time < now - w.keep; });
}

FilterKeys::FilterKeys(std::string_view ns, std::string_view metric)
    : seed_(tools::HashText(std::string(ns) + ":" + std::string(metric) + ":")) {}

Result<metrics_writer::MetricWriterClient> NewReceiverClient(const config::ObvConf& conf,
                                                             const Runtime& rt,
                                                             http::Transport& transport) {
  const auto& remote = conf.remote_prom;
  return metrics_writer::NewMetricsWriterClient(remote.endpoint, kRemoteWriteTimeout,
                                                remote.basic_auth.username,
                                                remote.basic_auth.password, &rt, transport);
}

// Build it once per batch: a second builder over the same list would find these times already
// entered and drop the points.
SeriesBuilder::SeriesBuilder(const SeriesSink& sink, obvmetrics::ObvMetricList& list,
                             const obvmetrics::obvMetricQueryDim& q, const Runtime& rt)
    : sink_(sink),
      list_(list),
      q_(q),
      rt_(rt),
      plan_(obvmetrics::MakeSeriesPlan(sink.conf, sink.profile, q.Product.namespace_)),
      keep_(KeepSeconds(q.Period)),
      passed_(list.size()),
      slot_(list.size(), -1) {
  const auto& points = list.points;
  const FilterKeys key_of(q.Product.namespace_, q.Metric);
  std::vector<tools::TextDigest> keys;
  keys.reserve(points.size());
  for (const auto& p : points) keys.push_back(key_of.Of(p.DistinctID));
  sink.filter.UpdateEach(
      std::span<const tools::TextDigest>(keys), [&](size_t i, const LastWrite* last) {
        const int64_t ts = points[i].MetricValue.Timestamp;
        // Only a strictly newer point passes: against an entry of time 100, a point of 100 is
        // dropped and one of 101 passes. A dropped point writes the old entry back unchanged, so
        // the entry's time does not go backwards.
        passed_[i] = last == nullptr || last->time < ts;
        return std::optional<LastWrite>(passed_[i] ? LastWrite{ts, keep_} : *last);
      });

  std::vector<const obvmetrics::ObvMetric*> passing;
  passing.reserve(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    if (passed_[i]) {
      // Numbers the passing points without gaps: passed 0, 1, 1 gives slots -1, 0, 1.
      slot_[i] = static_cast<int32_t>(passing.size());
      passing.push_back(&points[i]);
    }
  }
  items_.resize(passing.size());
  obvmetrics::LookupItems(passing, plan_, sink.stores, list.storage, items_);
}

const MetricPoint* SeriesBuilder::Next(const obvmetrics::ObvMetric& p) {
  // The index comes from p's address, so p must be the element of list_.points itself, not a copy.
  const auto i = static_cast<size_t>(&p - list_.points.data());
  if (!passed_[i]) {
    if (rt_.log().Enabled(logs::Level::Debug)) {
      rt_.log().Debug("writeMetricsToPrometheus invalid timestamp skip data:[{}:{}:{}] {}",
                      q_.Product.namespace_, q_.Metric, p.DistinctID, obvmetrics::ObvMetricJson(p));
    }
    return nullptr;
  }
  obvmetrics::FormatData(p, items_[static_cast<size_t>(slot_[i])], plan_, sink_.stores,
                         list_.storage, point_);
  return &point_;
}

Status writeMetricsToPrometheus(const SeriesSink& sink, obvmetrics::ObvMetricList& list,
                                const obvmetrics::obvMetricQueryDim& q, const std::string& logid,
                                const Runtime& rt, BatchTally* tally) {
  auto& log = rt.log();
  // An empty batch counts as delivered; tally keeps what the caller put in.
  if (list.empty()) {
    log.Info("writeMetricsToPrometheus emptydata logid:{}", logid);
    return std::nullopt;
  }
  // Each series is encoded as soon as it is built, while its texts are in cache.
  const auto parse_start = rt.clock->Now();
  metrics_writer::WriteRequestEncoder& encoder = metrics_writer::TaskEncoder();
  encoder.Reset();
  SeriesBuilder builder(sink, list, q, rt);
  int64_t newest = 0;
  for (const auto& p : list.points) {
    if (const MetricPoint* series = builder.Next(p)) {
      encoder.Add(*series);
      newest = std::max(newest, p.MetricValue.Timestamp);
    }
  }
  // Filled before the client check and the send, so it is set on failure too. Duplicates are the
  // remainder: 10 points with 6 series and 1 bad name leave 3.
  if (tally != nullptr) {
    const auto& stats = encoder.stats();
    *tally = {stats.series, list.size() - stats.series - stats.bad_names, stats.bad_names, newest};
  }
  const auto parse_time = rt.clock->Now() - parse_start;

  const auto req_start = rt.clock->Now();
  if (!sink.client) {
    log.Error("writeMetricsToPrometheus init client fail logid:{}, err:{}", logid,
              sink.client.error());
    return sink.client.error();
  }
  Status outcome = metrics_writer::RemoteWriteEncoded(*sink.client, encoder, rt);
  const std::string parse_tu = tools::SinceInMilliSecondsByDuration(parse_time);
  const std::string req_tu = tools::SinceInMilliSeconds(req_start, rt);
  // Status holds an error or nothing, so an empty outcome is the success branch.
  if (!outcome) {
    log.Info(
        "writeMetricsToPrometheus write succ logid:{}, endpoint:{}, datacnt:{}, "
        "parse_time_usage:{}, req_time_usage:{}",
        logid, sink.client->shown_url, list.size(), parse_tu, req_tu);
  } else {
    log.Error(
        "writeMetricsToPrometheus write fail logid:{}, endpoint:{}, datacnt:{}, "
        "parse_time_usage:{}, req_time_usage:{}, err:{}",
        logid, sink.client->shown_url, list.size(), parse_tu, req_tu, outcome);
  }
  return outcome;
}

}  // namespace obv::metrics_sender
