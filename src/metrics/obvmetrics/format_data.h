// Series formatting: FormatData turns one parsed point into a MetricPoint whose label map joins
// the point's own labels with the cached items of its resource (host, tags, configured data
// tags, description, probe task, resource group, detection task). Reads the collector's
// stores and configuration only; any number of tasks may format at once, each into its own
// storage.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/cache/item_stores.h"
#include "metrics/obvmetrics/obv_metric.h"
#include "utils/config/deployment_profile.h"
#include "utils/config/obv_conf.h"
#include "utils/metrics_writer/series.h"
#include "utils/metrics_writer/write_request.h"
#include "utils/namespace/catalogue.h"

namespace obv::obvmetrics {

using metrics_writer::MetricPoint;
using metrics_writer::SeriesStorage;

// What formatting decides once per batch: everything that depends only on the namespace and
// the configuration. Holds views into the configuration; valid as long as it.
struct SeriesPlan {
  std::string_view ns;
  bool host = false;       // nbx_vmk_dashboard: host labels
  bool tags = false;       // namespaces of the resource-type table
  bool described = false;  // namespaces with a describe query
  bool region_from_desc = false;
  std::string_view desc_name_label;  // "desc", "ins_name", ...; empty: none
  // Namespaces with their own description rules, decided once.
  using DescRule = nmsp::DescRule;
  DescRule desc_rule = DescRule::kPlain;
  bool networkmonitor = false;
  bool detect = false;
  bool drop_region = false;           // nbx_bvs_dashboard: the point's "region" label is not copied
  bool time_shift = false;            // nbx_cdn of an account of the time-shift list
  bool tag_prefix = true;             // tag labels are named "tag_<key>" (unless no_tag_prefix)
  metrics_writer::LabelRun datatags;  // configured data tags with a key and a value
};

SeriesPlan MakeSeriesPlan(const config::ObvConf& conf, const config::DeploymentProfile* profile,
                          std::string_view ns);

// What a point's series reads from the cache, looked up by LookupItems and pinned in the batch's
// storage. (The few namespaces that read further items look those up while formatting.)
struct SeriesItems {
  const cache::HostInfoItem* host = nullptr;
  const cache::DescInfoItem* desc = nullptr;
  const cache::NetworkmonitorTaskItem* task = nullptr;
  const cache::DetectInfoItem* detect = nullptr;
  // Tags, data tags, description and resource group of the resource, merged.
  std::span<const metrics_writer::Label> enrichment;
};

// The items of points[i] into items[i], for all points at once: each store is read with one
// lock per shard, not one per lookup. The enrichment comes from the stores' enrichment cache, made
// anew for a resource whose items changed. What is found is pinned in storage; keys built on
// the way go to its arena.
void LookupItems(std::span<const ObvMetric* const> points, const SeriesPlan& plan,
                 const cache::ItemStores& stores, SeriesStorage& storage,
                 std::span<SeriesItems> items);

// The series of point. Texts built on the way go to storage, cached items used for labels are
// pinned there; the result's labels (TagsMap and Run) point into storage, the point, the plan
// and the stores.
MetricPoint FormatData(const ObvMetric& point, const SeriesPlan& plan,
                       const cache::ItemStores& stores, SeriesStorage& storage);
// The same into out, reusing its label map's room.
void FormatData(const ObvMetric& point, const SeriesPlan& plan, const cache::ItemStores& stores,
                SeriesStorage& storage, MetricPoint& out);
// The same with the point's items looked up beforehand (LookupItems) into the same storage.
void FormatData(const ObvMetric& point, const SeriesItems& items, const SeriesPlan& plan,
                const cache::ItemStores& stores, SeriesStorage& storage, MetricPoint& out);

// Point time after the edge-delivery shift of listed accounts.
int64_t ShiftedTime(int64_t t, bool shift);

}  // namespace obv::obvmetrics
