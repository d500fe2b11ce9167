// A parsed data point (ObvMetric) and the list of one batch that owns what its points point
// into. The texts of a point are views into the list's storage, the query dimension or the
// decoded export answer, so a list is used while that answer is still held. One task at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/metrics_writer/series.h"

namespace obv::obvmetrics {

using metrics_writer::LabelSet;

struct ObvMetricValue {
  double MetricValue = 0;
  LabelSet Label;
  int64_t Timestamp = 0;  // seconds since the Unix epoch
};

struct ObvMetric {
  std::string_view Namespace;
  std::string_view MetricName;
  std::string_view MetricType;
  std::string_view MetricHelp;
  std::string_view InstanceID;  // key of the enrichment lookups; may be empty
  std::string_view DistinctID;  // identity of the series within namespace and metric
  ObvMetricValue MetricValue;
};

struct ObvMetricList {
  metrics_writer::SeriesStorage storage;  // first: outlives the points' label maps
  std::vector<ObvMetric> points;

  ObvMetricList() = default;
  ObvMetricList(ObvMetricList&&) noexcept = default;
  // The old points go before the storage their label maps live in.
  ObvMetricList& operator=(ObvMetricList&& other) noexcept {
    points.clear();
    storage = std::move(other.storage);
    points = std::move(other.points);
    return *this;
  }

  size_t size() const { return points.size(); }
  bool empty() const { return points.empty(); }
};

// A point as JSON text, for log lines.
std::string ObvMetricJson(const ObvMetric& m);

}  // namespace obv::obvmetrics
