/*
 * Answers a catalogue query page by page: it checks the paging parameters, collects pointers to
 * the matching metrics and formats just the slice for the requested page. The pointers refer into
 * call.world, which must not change during the call. The order of the world's lists is kept, so
 * pages join without gaps or repeats while filters and page size stay the same.
 */
#include "cloudsim/metric_meta.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace obv::cloudsim {

SimResponse DescribeMetricMetaList(const CallContext& call) {
  auto number = [&](const char* name, int64_t def, int64_t max) -> std::optional<int64_t> {
    const auto text = Param(call.params, name);
    // A missing or empty parameter takes the default; nullopt means text that is no number or is
    // out of range.
    if (text.empty()) return def;
    const auto v = ParseInt64(text);
    if (!v || *v < 1 || *v > max) return std::nullopt;
    return v;
  };
  const auto page = number("PageNumber", 1, INT32_MAX);
  const auto size = number("PageSize", kMetaDefaultPageSize, kMetaMaxPageSize);
  if (!page || !size)
    return ApiError(
        400, "InvalidParameter",
        fmt::format("PageNumber must be 1 or more and PageSize from 1 to {}.", kMetaMaxPageSize),
        call.request_id, call.host);
  const auto ns_filter = Param(call.params, "Namespace");
  const auto metric_filter = Param(call.params, "MetricName");

  std::vector<std::pair<const NamespaceDef*, const MetricDef*>> all;
  for (const auto& ns : call.world.namespaces) {
    if (!ns_filter.empty() && ns.name != ns_filter) continue;
    for (const auto& m : ns.metrics)
      if (metric_filter.empty() || m.name == metric_filter) all.emplace_back(&ns, &m);
  }
  // The clamp turns a page past the end into an empty list: with 45 matches and a page size of 30,
  // page 2 covers 30 to 44 and page 3 starts and ends at 45. TotalCount stays 45.
  const size_t first =
      static_cast<size_t>(std::min<int64_t>((*page - 1) * *size, static_cast<int64_t>(all.size())));
  const size_t last = std::min(all.size(), first + static_cast<size_t>(*size));

  std::string list;
  for (size_t i = first; i < last; ++i) {
    const auto& [ns, m] = all[i];
    if (i > first) list += ',';
    // Lists go out as one text each, e.g. the periods 60 and 300 as "60,300", not as JSON arrays.
    list += fmt::format(
        R"({{"MetricName":{},"Periods":{},"Description":{},"Dimensions":{},"Labels":{},"Unit":{},"Statistics":{},"Namespace":{}}})",
        JsonString(m->name), JsonString(fmt::format("{}", fmt::join(m->periods, ","))),
        JsonString(m->description), JsonString(fmt::format("{}", fmt::join(m->dimensions, ","))),
        JsonString(m->labels), JsonString(m->unit),
        JsonString(fmt::format("{}", fmt::join(m->statistics, ","))), JsonString(ns->name));
  }
  auto r = JsonAnswer(
      fmt::format(
          R"({{"RequestId":{},"Code":200,"Success":true,"TotalCount":{},"PageNumber":{},"PageSize":{},"Resources":{{"Resource":[{}]}}}})",
          JsonString(call.request_id), all.size(), *page, *size, list),
      call.request_id);
  r.items = last - first;
  return r;
}

}  // namespace obv::cloudsim
