/*
 * Keeps metric metadata in a two-level table and collects the configured log-monitoring metrics
 * into a dictionary sorted by name. Put fills the table entry by entry; Find reads it by
 * namespace, then metric. The dictionary comes from the configuration alone.
 */
#include "metrics/metrics_meta/metric_meta.h"

#include "utils/tools/gofmt.h"

namespace obv::metrics_meta {

void MetricMetaInfo::Put(MetricMeta meta) {
  auto ns = table_.find(meta.Namespace);
  if (ns == table_.end()) ns = table_.emplace(meta.Namespace, Metrics{}).first;
  // Copied, not moved out, because the stored entry keeps its own MetricName.
  std::string name = meta.MetricName;
  ns->second.insert_or_assign(std::move(name), std::move(meta));
}

// The pointer leads into the table and lives no longer than it; a later Put of the same metric
// overwrites what it shows.
const MetricMeta* MetricMetaInfo::Find(std::string_view ns, std::string_view metric) const {
  auto n = table_.find(ns);
  if (n == table_.end()) return nullptr;
  auto m = n->second.find(metric);
  return m == n->second.end() ? nullptr : &m->second;
}

size_t MetricMetaInfo::Size() const {
  size_t n = 0;
  for (const auto& [ns, metrics] : table_) n += metrics.size();
  return n;
}

std::optional<LogMonitorMetricDict> LoadNewLogMonitorMetricMeta(const config::ObvConf* conf,
                                                                std::string_view prefix) {
  if (conf == nullptr) return std::nullopt;
  LogMonitorMetricDict dict;
  for (const auto& product : conf->products) {
    // An empty prefix matches every namespace.
    if (!product.namespace_.starts_with(prefix)) continue;
    for (const auto& group : product.metric_info) {
      for (const auto& extra : group.mx_extra) {
        if (extra.val_field.empty()) continue;
        config::ObvMetricExtra filed = extra;
        // Changes the copy, as conf is const: a kv of 3 entries becomes empty, one of 4 stays.
        if (filed.kv.size() % 2 != 0) filed.kv.clear();
        dict.insert_or_assign(extra.m, std::move(filed));
      }
    }
  }
  return dict;
}

std::string FormatLogMonitorMetricDict(const LogMonitorMetricDict& dict) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, e] : dict) {
    if (!first) out += ' ';
    first = false;
    out += name + ":{" + e.m + " " + tools::FormatList(e.groupby) + " " +
           tools::FormatList(e.val_field) + " " + tools::FormatList(e.kv) + "}";
  }
  out += ']';
  return out;
}

}  // namespace obv::metrics_meta
