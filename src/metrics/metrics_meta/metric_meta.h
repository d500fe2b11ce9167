// Metric metadata of an account (namespace -> metric -> MetricMeta) and the log-monitoring v2
// metric dictionary built from the configuration. A MetricMetaInfo is immutable once published
// through MetricMetaRef, which many tasks may read while one task replaces it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/config/obv_conf.h"
#include "utils/tools/mutex.h"

namespace obv::metrics_meta {

// One metric as the monitoring service describes it. Periods and Statistics are
// comma-separated texts.
struct MetricMeta {
  std::string MetricName;
  std::string Periods;
  std::string Description;
  std::string Dimensions;
  std::string Labels;
  std::string Unit;
  std::string Statistics;
  std::string Namespace;
};

// namespace -> metric name -> MetricMeta. Built by one task, then published read-only.
class MetricMetaInfo {
 public:
  // Files meta under its Namespace and MetricName; a later entry replaces an earlier one.
  void Put(MetricMeta meta);
  const MetricMeta* Find(std::string_view ns, std::string_view metric) const;
  bool Empty() const { return table_.empty(); }
  size_t Size() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using Metrics = std::unordered_map<std::string, MetricMeta, Hash, std::equal_to<>>;
  std::unordered_map<std::string, Metrics, Hash, std::equal_to<>> table_;
};

// The run context's reference to the current table: absent until the first download; a
// download replaces it as a whole. Thread-safe.
class MetricMetaRef {
 public:
  std::shared_ptr<const MetricMetaInfo> Load() const {
    tools::MutexLock lock(mu_);
    return info_;
  }
  void Store(std::shared_ptr<const MetricMetaInfo> info) {
    tools::MutexLock lock(mu_);
    info_ = std::move(info);
  }

 private:
  mutable tools::Mutex mu_;
  std::shared_ptr<const MetricMetaInfo> info_ ABSL_GUARDED_BY(mu_);
};

// Log-monitoring v2 metric dictionary: metric name -> its extra definition.
using LogMonitorMetricDict = std::map<std::string, config::ObvMetricExtra>;

// The dictionary of the products whose namespace begins with prefix; nullopt without a
// configuration. Extras with an empty val_field are left out; an odd-length kv list is
// replaced by an empty one; a later extra of the same metric replaces an earlier one.
std::optional<LogMonitorMetricDict> LoadNewLogMonitorMetricMeta(const config::ObvConf* conf,
                                                                std::string_view prefix);

// "map[m:{m [groupby] [val_field] [kv]} ...]".
std::string FormatLogMonitorMetricDict(const LogMonitorMetricDict& dict);

}  // namespace obv::metrics_meta
