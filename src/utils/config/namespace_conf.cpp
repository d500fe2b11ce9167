/*
 * Reads JSON formatting rules keyed by namespace and uses them to turn raw measurements into a
 * metric's prefix, type, help, value, timestamp and labels. LoadNamespaceConf fills the row map
 * once, and one malformed row fails the whole load. The queries are const and look up the
 * namespace's row first. Without a row, prefix, value, timestamp and labels fall back to built-in
 * rules, while type and help come back empty.
 */
#include "utils/config/namespace_conf.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "utils/tools/gofmt.h"
#include "utils/tools/helpers.h"
#include "utils/tools/split.h"

namespace obv::config {
namespace {

// Measurement names tried for the value after the given ones and the namespace's own.
const std::vector<std::string>& ValueFallback() {
  // Order matters: GetMetricValue tries these front to back, so with both "sum" and "maximum"
  // present, "maximum" wins unless a caller's or a row's name matched earlier.
  // BuiltinLabelExclusion reuses the list, so a name added here also stops being a label.
  static const std::vector<std::string> v = {"avg",
                                             "average",
                                             "value",
                                             "count",
                                             "maximum",
                                             "minimum",
                                             "sum",
                                             "avg_rtt",
                                             "samplecount",
                                             "status",
                                             "max",
                                             "devicenum",
                                             "internetrecvbandwidth",
                                             "internetsendbandwidth",
                                             "intranetrecvbandwidth",
                                             "intranetsendbandwidth"};
  return v;
}

const std::unordered_set<std::string>& LastResortExclusion() {
  // Without this set the last-resort scan in GetMetricValue could return a numeric timestamp or id
  // as the metric's value.
  static const std::unordered_set<std::string> s = {
      "timestamp", "userid", "instanceid", "clusterid", "device", "hostname", "diskname"};
  return s;
}

// Measurement names never made labels: the value names and the time fields.
const std::unordered_set<std::string>& BuiltinLabelExclusion() {
  static const std::unordered_set<std::string> s = [] {
    std::unordered_set<std::string> names = {"timestamp", "mimimum", "ts", "obv_null"};
    names.insert(ValueFallback().begin(), ValueFallback().end());
    return names;
  }();
  return s;
}

// An absent key or a value that is not an array gives an empty list, but a non-string element
// throws a JSON exception, which LoadNamespaceConf catches.
std::vector<std::string> StringList(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  if (auto it = j.find(key); it != j.end() && it->is_array()) {
    for (const auto& v : *it) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

Result<ObvNamespaceConf> LoadNamespaceConf(const std::string& json_text, const Runtime& rt) {
  if (json_text.empty()) {
    rt.log().Error("LoadNamespaceConf readfile err: empty");
    return Fail("LoadNamespaceConf empty conf");
  }
  std::unordered_map<std::string, ObvNamespaceItem> rows;
  try {
    const auto root = nlohmann::json::parse(json_text);
    // Thrown rather than returned, so that it takes the same logging and failure path as a text
    // that does not parse.
    if (!root.is_object())
      throw nlohmann::json::type_error::create(302, "the rules are not an object", nullptr);
    for (auto it = root.begin(); it != root.end(); ++it) {
      const auto& r = it.value();
      ObvNamespaceItem item;
      // The default applies only to an absent key; a row that is no object, or a prefix of another
      // type, throws and fails the load.
      item.Prefix = r.value("prefix", "");
      item.LabelExclude = StringList(r, "label_exclude");
      item.ValueField = StringList(r, "value_field");
      item.TimeField = r.value("ts_field", "");
      if (auto m = r.find("metric"); m != r.end() && m->is_object()) {
        for (auto mi = m->begin(); mi != m->end(); ++mi) {
          item.MetricInfo[mi.key()] = ObvMetricItem{mi->value("help", ""), mi->value("type", "")};
        }
      }
      rows.emplace(it.key(), std::move(item));
    }
  } catch (const nlohmann::json::exception& e) {
    rt.log().Error("LoadNamespaceConf unmarshal conf err: [{}]", tools::OneLine(e.what()));
    return Fail(e.what());
  }
  return ObvNamespaceConf(std::move(rows));
}

// The pointer leads into rows_ and stays valid as long as this object is neither changed nor
// destroyed; null means there are no rules for ns.
const ObvNamespaceItem* ObvNamespaceConf::Row(const std::string& ns) const {
  auto it = rows_.find(ns);
  return it == rows_.end() ? nullptr : &it->second;
}

std::string ObvNamespaceConf::GetMetricPrefix(const std::string& ns) const {
  if (ns.empty()) return "";
  if (const auto* row = Row(ns); row && !row->Prefix.empty()) return row->Prefix;
  const auto parts = tools::Split(ns, '_');
  if (parts.front() != "nbx") return "";
  // "nbx_ecs_dashboard" keeps only "ecs" and gives "NimbexEcs"; "nbx_disk_io" gives
  // "NimbexDiskio", since just the first letter of the joined text is raised.
  std::string joined;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == "dashboard") continue;
    joined += parts[i];
  }
  // Nothing left to name (e.g. nbx_dashboard): the bare cloud prefix.
  if (!joined.empty())
    joined[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(joined[0])));
  return "Nimbex" + joined;
}

const ObvMetricItem* ObvNamespaceConf::Metric(const std::string& ns,
                                              const std::string& metric) const {
  if (ns.empty() || metric.empty()) return nullptr;
  const auto* row = Row(ns);
  if (!row) return nullptr;
  auto it = row->MetricInfo.find(metric);
  return it == row->MetricInfo.end() ? nullptr : &it->second;
}

std::string ObvNamespaceConf::GetMetricType(const std::string& ns,
                                            const std::string& metric) const {
  const auto* m = Metric(ns, metric);
  return m ? m->Type : "";
}

std::string ObvNamespaceConf::GetMetricHelp(const std::string& ns,
                                            const std::string& metric) const {
  const auto* m = Metric(ns, metric);
  return m ? m->Help : "";
}

Result<double> ObvNamespaceConf::GetMetricValue(const std::vector<std::string>& names,
                                                const std::string& ns,
                                                const nlohmann::json& measurements,
                                                const Runtime& rt) const {
  // Holds pointers to strings owned by names, rows_ and the static fallback list, which all
  // outlive this call. Duplicates do no harm, because the first name found ends the search.
  std::vector<const std::string*> candidates;
  for (const auto& n : names) candidates.push_back(&n);
  if (const auto* row = ns.empty() ? nullptr : Row(ns)) {
    for (const auto& n : row->ValueField) candidates.push_back(&n);
  }
  for (const auto& n : ValueFallback()) candidates.push_back(&n);

  if (measurements.is_object()) {
    for (const std::string* name : candidates) {
      auto it = measurements.find(*name);
      if (it == measurements.end()) continue;
      if (it->is_number()) return it->get<double>();
      // The first candidate present decides: with no names given and no row, {"avg": "x", "sum":
      // 3} fails here instead of moving on to "sum".
      return Fail("GetMetricValue convert float64 fail:[" + tools::FormatJsonValue(*it) + "]");
    }
    rt.log().Warning("GetMetricValue no valid valuefield found faultfallback...");
    // The default JSON object type iterates in key order, so {"userid": 1, "foo": 2, "bar": 3}
    // gives 3, from "bar".
    for (auto it = measurements.begin(); it != measurements.end(); ++it) {
      if (LastResortExclusion().contains(it.key()) || !it->is_number()) continue;
      const double v = it->get<double>();
      rt.log().Info("GetMetricValue faultfallback namespace {} statistics {}", ns,
                    tools::FormatFloat(v));
      return v;
    }
  }
  return Fail("GetMetricValue missing metric-value-key error");
}

Result<int64_t> ObvNamespaceConf::GetMetricTimestamp(const std::string& ns,
                                                     const nlohmann::json& measurements) const {
  std::string field = "timestamp";
  if (const auto* row = ns.empty() ? nullptr : Row(ns)) field = row->TimeField;
  if (measurements.is_object()) {
    auto it = measurements.find(field);
    // The cast drops a fraction, so 1500.9 becomes 1500.
    if (it != measurements.end() && it->is_number()) return static_cast<int64_t>(it->get<double>());
  }
  std::string shown = "<nil>";
  if (measurements.is_object()) {
    if (auto ts = measurements.find("timestamp"); ts != measurements.end())
      shown = tools::FormatJsonValue(*ts);
  }
  return Fail("GetMetricTimestamp conver timestamp fail:" + shown + "]");
}

std::map<std::string, std::string> ObvNamespaceConf::GetMetricLabel(
    const std::string& ns, const nlohmann::json& measurements,
    const std::map<std::string, std::string>& rename) const {
  // A copy, because the row's exclusions are added for this call and the shared static set must
  // stay as it is.
  std::unordered_set<std::string> excluded = BuiltinLabelExclusion();
  if (const auto* row = ns.empty() ? nullptr : Row(ns))
    excluded.insert(row->LabelExclude.begin(), row->LabelExclude.end());
  std::map<std::string, std::string> labels;
  if (!measurements.is_object()) return labels;
  for (auto it = measurements.begin(); it != measurements.end(); ++it) {
    if (excluded.contains(it.key())) continue;
    auto r = rename.find(it.key());
    // Exclusion was decided on the measurement's own name, before renaming. When two measurements
    // end up with the same label name, the later key in iteration order overwrites the earlier
    // one.
    labels[r == rename.end() ? it.key() : r->second] = tools::FormatJsonValue(*it);
  }
  return labels;
}

}  // namespace obv::config
