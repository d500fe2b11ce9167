// Series formatting: FormatData turns one parsed point into a MetricPoint whose label map joins
// the point's own labels with the cached items of its resource (host, tags, configured data
// tags, description, probe task, resource group, detection task). Reads the run context's
// stores and configuration only; any number of tasks may format at once, each into its own
// storage.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metrics_loader/metric_context.h"
#include "metrics/obvmetrics/obv_metric.h"
#include "utils/global_vars/global_vars.h"
#include "utils/metrics_writer/series.h"

namespace obv::obvmetrics {

using metrics_writer::MetricPoint;
using metrics_writer::SeriesStorage;

// What formatting decides once per batch: everything that depends only on the namespace and
// the configuration. Views into the run context; valid as long as it.
struct SeriesPlan {
  std::string_view ns;
  bool host = false;       // nbx_vmk_dashboard: host labels
  bool tags = false;       // namespaces of the resource-type table
  bool described = false;  // namespaces with a describe query
  bool region_from_desc = false;
  std::string_view desc_name_label;  // "desc", "ins_name", ...; empty: none
  bool networkmonitor = false;
  bool detect = false;
  bool drop_region = false;     // nbx_bvs_dashboard: the point's "region" label is not copied
  bool time_shift = false;      // nbx_cdn of an account of the time-shift list
  std::string_view tag_prefix;  // "tag_" unless no_tag_prefix
  std::vector<std::pair<std::string_view, std::string_view>> datatags;
};

SeriesPlan MakeSeriesPlan(const metrics::MetricContext& mc, std::string_view ns,
                          const AppContext& app);

// The series of point. Texts built on the way go to storage, cached items used for labels are
// pinned there; the result's labels point into storage, the point and the run context.
MetricPoint FormatData(const ObvMetric& point, const SeriesPlan& plan,
                       const metrics::MetricContext& mc, SeriesStorage& storage);
// The same into out, reusing its label map's room.
void FormatData(const ObvMetric& point, const SeriesPlan& plan, const metrics::MetricContext& mc,
                SeriesStorage& storage, MetricPoint& out);

// Point time after the edge-delivery shift of listed accounts.
int64_t ShiftedTime(int64_t t, bool shift);

}  // namespace obv::obvmetrics
