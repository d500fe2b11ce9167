// The metric names that the operators' files in deploy/ (Grafana dashboard, Prometheus alert
// rules) query, and the check of those names against a /metrics answer.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace obv::it {

// Every metric name starting with obv_ or process_ in the expressions of
// deploy/grafana/obv-exporter.json (panel targets and template variable queries) and
// deploy/prometheus/alerts.yml (rule expressions) under repo_root, histogram suffixes such as
// _bucket kept as written. Throws std::runtime_error when a file is missing or does not parse.
std::set<std::string> MetricNamesInDeployFiles(const std::string& repo_root);

// The metric names starting with obv_ or process_ in one PromQL expression (Grafana variables
// such as $collector allowed). Label names, label values, strings and comments are skipped.
std::set<std::string> MetricNamesInExpression(std::string_view expr);

// The names, in order, that no sample line of the Prometheus text exposition carries as its
// metric name (comment lines such as # HELP and # TYPE do not count).
std::vector<std::string> NamesMissingFrom(const std::set<std::string>& names,
                                          const std::string& exposition_text);

}  // namespace obv::it
