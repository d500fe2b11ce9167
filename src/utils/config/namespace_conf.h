// Per-namespace formatting rules (loaded from the built-in JSON text) and their queries.
// Loaded once per collector, read-only afterwards: queries may run from any number of tasks.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/global_vars/runtime.h"
#include "utils/tools/error.h"

namespace obv::config {

struct ObvMetricItem {
  std::string Help;
  std::string Type;
};

struct ObvNamespaceItem {
  std::string Prefix;
  std::vector<std::string> LabelExclude;
  std::vector<std::string> ValueField;
  std::string TimeField;
  std::map<std::string, ObvMetricItem> MetricInfo;
};

class ObvNamespaceConf {
 public:
  ObvNamespaceConf() = default;
  explicit ObvNamespaceConf(std::unordered_map<std::string, ObvNamespaceItem> rows)
      : rows_(std::move(rows)) {}

  const ObvNamespaceItem* Row(const std::string& ns) const;
  // The metric's row of ns, or null (also for an empty ns or metric).
  const ObvMetricItem* Metric(const std::string& ns, const std::string& metric) const;

  std::string GetMetricPrefix(const std::string& ns) const;
  std::string GetMetricType(const std::string& ns, const std::string& metric) const;
  std::string GetMetricHelp(const std::string& ns, const std::string& metric) const;
  // measurements: a JSON object of measurement name -> value.
  Result<double> GetMetricValue(const std::vector<std::string>& names, const std::string& ns,
                                const nlohmann::json& measurements, const Runtime& rt) const;
  Result<int64_t> GetMetricTimestamp(const std::string& ns,
                                     const nlohmann::json& measurements) const;
  // A measurement missing from rename keeps its own name as the label name.
  std::map<std::string, std::string> GetMetricLabel(
      const std::string& ns, const nlohmann::json& measurements,
      const std::map<std::string, std::string>& rename) const;

 private:
  std::unordered_map<std::string, ObvNamespaceItem> rows_;
};

Result<ObvNamespaceConf> LoadNamespaceConf(const std::string& json_text, const Runtime& rt);

}  // namespace obv::config
