// writeMetricsToPrometheus: the hand-over of one parsed batch to the receiver. Drops points
// already written (the collector's duplicate filter), formats the rest into series and sends
// them with one remote write, retried until delivered or a stop is requested.
// Called by many pull tasks at once, each with its own batch.
#pragma once

#include <string>
#include <vector>

#include "metrics/cache/item_stores.h"
#include "metrics/obvmetrics/format_data.h"
#include "metrics/obvmetrics/obv_metric.h"
#include "metrics/obvmetrics/query_dim.h"
#include "utils/config/deployment_profile.h"
#include "utils/config/obv_conf.h"
#include "utils/global_vars/runtime.h"
#include "utils/metrics_writer/remote_write.h"
#include "utils/metrics_writer/series.h"
#include "utils/tools/error.h"
#include "utils/tools/sharded_map.h"

namespace obv::metrics_sender {

using metrics_writer::MetricPoint;

// Remote-write deadline of one post.
inline constexpr std::chrono::seconds kRemoteWriteTimeout{10};

// What the duplicate filter keeps of a series: the time of its last written point (Unix
// seconds) and how long after it the entry is still needed (seconds).
struct LastWrite {
  int64_t time = 0;
  int32_t keep = 0;
};
// Duplicate filter: series key "<namespace>:<metric>:<distinct id>" -> its last write. Keys
// are kept as digests: an entry costs tens of bytes, not the key's length plus a heap block.
using DuplicateFilter = tools::ShardedMap<tools::TextDigest, LastWrite>;

// How long a series' entry outlives its last point: the larger of 2 h and 10 periods (period
// in decimal seconds; 2 h when it is no number). A cursor opens at most five periods back, so
// whatever it brings of a series silent for longer passes the filter anyway.
int32_t KeepSeconds(std::string_view period);

// Forgets the entries of one shard of the filter (0 <= shard < DuplicateFilter::kShards) whose
// last point is older than `now` (Unix seconds) by more than their keep. Returns how many went.
size_t ForgetSilentSeries(DuplicateFilter& filter, size_t shard, int64_t now);

// What the batches of one collector become series with, and where they go: shared by its pull
// tasks. The references outlive the sink.
struct SeriesSink {
  DuplicateFilter& filter;
  const cache::ItemStores& stores;
  const config::ObvConf& conf;  // data tags, tag naming, the receiver
  const config::DeploymentProfile* profile;
  // The receiver's client, built once; the error when remote_prom.endpoint is no URL.
  const Result<metrics_writer::MetricWriterClient>& client;
};

// The client of conf's receiver (remote_prom) over transport.
Result<metrics_writer::MetricWriterClient> NewReceiverClient(const config::ObvConf& conf,
                                                             const Runtime& rt,
                                                             http::Transport& transport);

// Duplicate-filter keys of one namespace and metric: a series' key is the digest of its
// distinct id seeded by "<namespace>:<metric>:", one key per text "<namespace>:<metric>:<distinct
// id>" (the series key) without building that text.
class FilterKeys {
 public:
  FilterKeys(std::string_view ns, std::string_view metric);
  tools::TextDigest Of(std::string_view distinct_id) const {
    return tools::TextDigest::Of(distinct_id, seed_);
  }

 private:
  uint64_t seed_;
};

// Turns the points of one batch into series, one at a time. A point passes the duplicate
// filter when its series (namespace:metric:distinct id) has no entry or an older one; its time
// then becomes the entry, kept as long as the query's period asks (one atomic step per key). The
// constructor runs the filter for every point of the list and looks up the cached items of those
// that pass, the whole batch at once (one lock per map shard). Used by one task; the filter is
// shared.
class SeriesBuilder {
 public:
  SeriesBuilder(const SeriesSink& sink, obvmetrics::ObvMetricList& list,
                const obvmetrics::obvMetricQueryDim& q, const Runtime& rt);
  // The series of p, a point of the list, valid until the next call (its labels point into
  // the batch); null when p was written before.
  const MetricPoint* Next(const obvmetrics::ObvMetric& p);

 private:
  const SeriesSink sink_;
  obvmetrics::ObvMetricList& list_;
  const obvmetrics::obvMetricQueryDim& q_;
  const Runtime& rt_;
  const obvmetrics::SeriesPlan plan_;
  const int32_t keep_;                          // of the filter entries of this metric
  std::vector<char> passed_;                    // per point: passed the filter
  std::vector<int32_t> slot_;                   // per point: its entry in items_, or -1
  std::vector<obvmetrics::SeriesItems> items_;  // per point that passed
  MetricPoint point_;
};

// What became of the points of a batch.
struct BatchTally {
  uint64_t sent = 0;           // series in the request (delivered when the write succeeded)
  uint64_t duplicates = 0;     // left out by the duplicate filter
  uint64_t invalid_names = 0;  // left out: a name the receiver cannot take
  int64_t newest = 0;          // time of the newest point sent (Unix seconds; 0: none)
};

// nullopt when the batch was delivered. A permanent error (refused, or a receiver endpoint that
// is no URL) ends the batch too; a stopped error means the batch was not delivered because a
// stop was requested.
Status writeMetricsToPrometheus(const SeriesSink& sink, obvmetrics::ObvMetricList& list,
                                const obvmetrics::obvMetricQueryDim& q, const std::string& logid,
                                const Runtime& rt, BatchTally* tally = nullptr);

}  // namespace obv::metrics_sender
