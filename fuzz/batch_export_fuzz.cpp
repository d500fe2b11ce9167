// The "BatchExport" answer decoder on any body, then the record parser on what it decoded.
// Decoding the same body again with the same decoder (as a task reuses its own) must give the
// same answer; every text of the answer and of the points is read, so that a view into freed or
// foreign memory is caught.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "metrics/batch/batch_export.h"
#include "metrics/batch/parse.h"
#include "utils/config/namespace_conf.h"
#include "utils/namespace/namespace_rules.h"

namespace {

using namespace obv;
using namespace obv::metrics;

// Every field of the answer as one text.
std::string Digest(const BEResponse& r) {
  std::string out = FormatBEResponse(r);
  for (const BEMetricStat& rec : r.DataResults) {
    out += fmt::format("|{} {} {} {} {} {}", rec.Namespace, rec.Metric, rec.Period, rec.Timestamp,
                       rec.LogTime, rec.HasMeasurements);
    for (const auto& d : rec.Dimensions) out += fmt::format(" d:{}={}", d.Label, d.Value);
    for (const auto& a : rec.Associated) out += fmt::format(" a:{}={}", a.Key, a.Value);
    for (const auto& m : rec.Measurements) {
      out += fmt::format(" m:{}={}/{}/{}", m.Key, static_cast<int>(m.Value.type), m.Value.text,
                         m.Value.number);
    }
  }
  return out;
}

const config::ObvNamespaceConf& Rules() {
  static const auto rules =
      *config::LoadNamespaceConf(std::string(nmsp::BuiltinNamespaceRules()), fuzz::QuietRuntime());
  return rules;
}

// The points of the answer as the pull task of the first record's namespace and metric parses
// them, asking for the first record's measurements (as statistics, and as the value fields of
// the metric's log-monitoring group).
void ParsePoints(const BEResponse& r) {
  obvMetricQueryDim q;
  config::ObvConf conf;
  if (!r.DataResults.empty()) {
    const BEMetricStat& first = r.DataResults.front();
    q.Product.namespace_ = std::string(first.Namespace);
    q.Metric = std::string(first.Metric);
    config::ObvMetricExtra extra{.m = q.Metric, .kv = {"svc", "api"}};
    for (const auto& m : first.Measurements) {
      q.FmtStatistics.emplace_back(m.Key);
      extra.val_field.emplace_back(m.Key);
    }
    config::ObvMetricDimension group;
    group.mx_extra = {std::move(extra)};
    q.Product.metric_info = {std::move(group)};
    conf.products = {q.Product};
  }
  static const ServiceEndpoint endpoint("export.monitor.nimbex.example");
  const ObvMetricList points =
      cursorDataParse({Rules(), conf, endpoint}, &r, q, fuzz::QuietRuntime());
  for (const ObvMetric& p : points.points) ObvMetricJson(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BatchExportDecoder decoder;
  std::string body(fuzz::Text(data, size));
  auto first = decoder.Decode(body);
  const std::string digest = first ? Digest(**first) : first.error().text();
  if (first) ParsePoints(**first);

  std::string again(fuzz::Text(data, size));
  auto second = decoder.Decode(again);
  fuzz::Check((second ? Digest(**second) : second.error().text()) == digest,
              "a second decode of the same body gives the same answer");
  return 0;
}
