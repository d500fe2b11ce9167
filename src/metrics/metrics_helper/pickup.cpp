/*
 * Chooses a period or a statistic for a metric by asking the built-in namespace facts first and
 * the metadata table second. Both choices return an empty string when nothing fits and log an
 * error, except for the period of a metric that the facts skip, which stays silent.
 */
#include "metrics/metrics_helper/pickup.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "utils/namespace/catalogue.h"
#include "utils/tools/parse_int.h"

namespace obv::metrics {
namespace {

// Empty parts are kept: "60,,300" gives "60", "" and "300". An empty string gives one empty part,
// so the result has at least one element.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    parts.push_back(s.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

}  // namespace

std::string PeriodPickUp(const metrics_meta::MetricMetaRef& meta, const std::string& ns,
                         const std::string& metric, const Runtime& rt) {
  auto& log = rt.log();
  const nmsp::Namespace& facts = nmsp::FactsOf(ns);
  // A fixed period is asked for before the skip rule, so it wins when a metric has both.
  if (auto fixed = facts.FixedPeriod(metric)) return std::string(*fixed);
  if (facts.Skips(metric)) return "";

  const auto table = meta.Load();
  if (const auto* meta = table ? table->Find(ns, metric) : nullptr) {
    if (meta->Periods.empty()) {
      log.Error("PeriodPickUp invalid namespace:{}, metric:{}", ns, metric);
      return "";
    }
    const auto parts = SplitComma(meta->Periods);
    // A single value is returned as it stands, neither parsed nor held to the 60 second minimum
    // below: "15" stays "15".
    if (parts.size() == 1) {
      log.Info("PeriodPickUp single namespace:{}, metric:{}, period:{}", ns, metric, parts[0]);
      return parts[0];
    }
    std::vector<int64_t> periods;
    for (const auto& p : parts) {
      if (auto v = tools::ParseInt(p)) {
        periods.push_back(*v);
      } else {
        // A part that is not a number is logged and dropped; the others still compete.
        log.Error("PeriodPickUp parse int fail data:{}, err:{}", p, v.error().text());
      }
    }
    std::sort(periods.begin(), periods.end());
    for (int64_t p : periods) {
      // The list is ascending, so the first fit is the smallest: "300,15,60" gives 60, or 15 when
      // the namespace allows any period.
      if (facts.anyPeriod || p >= 60) {
        log.Info("PeriodPickUp namespace:{}, metric:{}, period:{}", ns, metric, p);
        return std::to_string(p);
      }
    }
  }
  log.Error("PeriodPickUp find no valid periods namespace:{}, metric:{}", ns, metric);
  return "";
}

std::string StatisticsPickUp(const metrics_meta::MetricMetaRef& meta, const std::string& ns,
                             const std::string& metric, const Runtime& rt) {
  auto& log = rt.log();
  if (auto fixed = nmsp::FactsOf(ns).FixedStatistic(metric)) return std::string(*fixed);
  const auto table = meta.Load();
  if (const auto* meta = table ? table->Find(ns, metric) : nullptr) {
    if (meta->Statistics.empty()) {
      log.Error("StatisticsPickUp invalid namespace:{}, metric:{}", ns, metric);
      return "";
    }
    auto parts = SplitComma(meta->Statistics);
    // Text order decides, whatever the order in the metadata: "Maximum,Average" gives "Average".
    std::sort(parts.begin(), parts.end());
    if (!parts.front().empty()) {
      log.Info("StatisticsPickUp single namespace:{}, metric:{}, statistics:{}", ns, metric,
               parts.front());
      return parts.front();
    }
  }
  log.Error("StatisticsPickUp find no valid statistics namespace:{}, metric:{}", ns, metric);
  return "";
}

}  // namespace obv::metrics
