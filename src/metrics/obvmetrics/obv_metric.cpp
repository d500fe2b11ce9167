/*
 * Builds a JSON tree from a point and dumps it compactly, with object keys sorted rather than in
 * the order written here.
 */
#include "metrics/obvmetrics/obv_metric.h"

#include <nlohmann/json.hpp>

namespace obv::obvmetrics {

std::string ObvMetricJson(const ObvMetric& m) {
  nlohmann::json labels = nlohmann::json::object();
  // Were a name to occur twice, the later value would win.
  for (const auto& l : m.MetricValue.Label) labels[std::string(l.name)] = l.value;
  nlohmann::json j = {{"Namespace", m.Namespace},
                      {"MetricName", m.MetricName},
                      {"MetricType", m.MetricType},
                      {"MetricHelp", m.MetricHelp},
                      {"InstanceID", m.InstanceID},
                      {"DistinctID", m.DistinctID},
                      {"MetricValue",
                       {{"MetricValue", m.MetricValue.MetricValue},
                        {"Label", labels},
                        {"Timestamp", m.MetricValue.Timestamp}}}};
  // Bytes that are not UTF-8 become U+FFFD; the default strict handler would throw instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace obv::obvmetrics
