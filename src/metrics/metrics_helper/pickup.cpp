#include "metrics/metrics_helper/pickup.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "utils/namespace/catalogue.h"

namespace obv::metrics {
namespace {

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

// strconv.ParseInt(s, 10, 64): optional sign, decimal digits, nothing else.
bool ParseInt64(std::string_view s, int64_t* out) {
  const bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || (plus && s[0] == '-')) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

std::string PeriodPickUp(const MetricContext& mc, const std::string& ns, const std::string& metric,
                         const AppContext& app) {
  auto& log = app.log();
  const nmsp::Namespace& facts = nmsp::FactsOf(ns);
  if (auto fixed = facts.FixedPeriod(metric)) return std::string(*fixed);
  if (facts.Skips(metric)) return "";

  const auto table = mc.MMInfo.Load();
  if (const auto* meta = table ? table->Find(ns, metric) : nullptr) {
    if (meta->Periods.empty()) {
      log.Error("PeriodPickUp invalid namespace:{}, metric:{}", ns, metric);
      return "";
    }
    const auto parts = SplitComma(meta->Periods);
    if (parts.size() == 1) {
      log.Info("PeriodPickUp single namespace:{}, metric:{}, period:{}", ns, metric, parts[0]);
      return parts[0];
    }
    std::vector<int64_t> periods;
    for (const auto& p : parts) {
      int64_t v = 0;
      if (ParseInt64(p, &v)) {
        periods.push_back(v);
      } else {
        log.Error(
            "PeriodPickUp parse int fail data:{}, err:strconv.ParseInt: parsing \"{}\": invalid "
            "syntax",
            p, p);
      }
    }
    std::sort(periods.begin(), periods.end());
    for (int64_t p : periods) {
      if (facts.anyPeriod || p >= 60) {
        log.Info("PeriodPickUp namespace:{}, metric:{}, period:{}", ns, metric, p);
        return std::to_string(p);
      }
    }
  }
  log.Error("PeriodPickUp find no valid periods namespace:{}, metric:{}", ns, metric);
  return "";
}

std::string StatisticsPickUp(const MetricContext& mc, const std::string& ns,
                             const std::string& metric, const AppContext& app) {
  auto& log = app.log();
  if (auto fixed = nmsp::FactsOf(ns).FixedStatistic(metric)) return std::string(*fixed);
  const auto table = mc.MMInfo.Load();
  if (const auto* meta = table ? table->Find(ns, metric) : nullptr) {
    if (meta->Statistics.empty()) {
      log.Error("StatisticsPickUp invalid namespace:{}, metric:{}", ns, metric);
      return "";
    }
    auto parts = SplitComma(meta->Statistics);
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
