/*
 * Turns the decoded answers of a batch metric export into lists of points, each with a namespace,
 * metric name, label set, instance id, distinct id, value and time in seconds. One entry function
 * picks a parser by the facts kept for the query's namespace: the generic one, one for site
 * monitoring, one for log monitoring, or none at all. The parsers share the same helpers for
 * looking up a measurement, building names and writing the distinct id. Texts that a parser has to
 * build itself go into the arena of the returned list, so they last as long as the points that
 * view them. Within a point the order matters: labels are filled first, because instance and
 * distinct ids are mostly read from them.
 */
#include "metrics/batch/parse.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>
#include <unordered_set>

#include "metrics/metrics_meta/metric_meta.h"
#include "utils/config/conf_secrets.h"
#include "utils/namespace/catalogue.h"
#include "utils/tools/ascii_case.h"
#include "utils/tools/helpers.h"

namespace obv::metrics {
namespace {

using metrics_writer::StringArena;

// Measurement names that are values, never labels (compared lower-cased).
bool ExcludedFromLabels(std::string_view key) {
  // Entries must be lower-case, since the key is lowered before the comparison; an entry with a
  // capital letter would never match.
  static constexpr std::string_view kNames[] = {"avg_rtt",
                                                "devicenum",
                                                "count",
                                                "value",
                                                "obv_null",
                                                "max",
                                                "average",
                                                "maximum",
                                                "minimum",
                                                "sum",
                                                "samplecount",
                                                "avg_cpu_usage",
                                                "avg",
                                                "status",
                                                "internetrecvbandwidth",
                                                "internetsendbandwidth",
                                                "intranetrecvbandwidth",
                                                "intranetsendbandwidth",
                                                "timestamp",
                                                "mimimum",
                                                "ts",
                                                "__ts__",
                                                "errorcodeminimum",
                                                "errorcodemaximum"};
  // A stack buffer spares an allocation for each measurement. A name added to the set must fit its
  // 32 characters, or the length check below would turn the key away before it is compared.
  std::array<char, 32> buf;
  if (key.size() > buf.size()) return false;  // longer than every name of the set
  for (size_t i = 0; i < key.size(); ++i) buf[i] = tools::LowerChar(key[i]);
  const std::string_view lower(buf.data(), key.size());
  return std::ranges::find(kNames, lower) != std::end(kNames);
}

// The last measurement named exactly name, or null.
const BEValue* FindMeasurement(const BEMetricStat& rec, std::string_view name) {
  // Walking from the end makes the last of several equal keys win. The test comes before the
  // decrement, so an empty list ends at once without the unsigned index wrapping.
  for (size_t i = rec.Measurements.size(); i-- > 0;) {
    if (rec.Measurements[i].Key == name) return &rec.Measurements[i].Value;
  }
  return nullptr;
}

// Value of one statistic in a record, or an error saying why there is none. An absent map and an
// empty one fail with different texts, so HasMeasurements has to be tested before empty(). Names
// starting with '_' are refused even when the record holds such a key. When a key occurs twice
// only the last value counts: if that one is a text, the call fails although an earlier one was a
// number.
Result<double> RecordValue(const BEMetricStat& rec, std::string_view name) {
  if (!rec.HasMeasurements) return Fail("measure labels and values arrlen mismatch");
  if (rec.Measurements.empty()) return Fail("measure labels and values arrlen zero");
  if (name.starts_with('_')) return Fail("value field not found");
  const BEValue* v = FindMeasurement(rec, name);
  if (v == nullptr || !v->IsNumber()) return Fail("value field not found");
  return v->number;
}

// Record time (milliseconds) to seconds, truncated toward zero.
int64_t MillisToSeconds(int64_t ms) { return ms / 1000; }

// Per-namespace instance-id rules of the generic path.
using NsRule = nmsp::ParseRule;

// Removes a trailing "-db-<digits>" (the pattern -db-[0-9]+$).
std::string_view TrimDbSuffix(std::string_view id) {
  // Counts the digits at the end, then checks what stands before them. "pc-1-db-12" has two,
  // leaving "pc-1-db-", and cutting four characters gives "pc-1". "pc-1" has one digit but no
  // "-db-" before it and comes back whole, as does "pc-1-db-", which ends in no digit. The result
  // is a view into the same text.
  size_t digits = 0;
  while (digits < id.size() && id[id.size() - 1 - digits] >= '0' &&
         id[id.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0) return id;
  std::string_view head = id.substr(0, id.size() - digits);
  if (!head.ends_with("-db-")) return id;
  return head.substr(0, head.size() - 4);
}

// A missing label and a label with an empty value both come back as an empty text, so callers
// can't tell them apart.
std::string_view LabelOr(const LabelSet& labels, std::string_view name) {
  const std::string_view* v = labels.Find(name);
  return v ? *v : std::string_view();
}

// Settles the instance id after the labels are in place. It expects InstanceID to hold the
// "instanceId" label already, or to be empty, because several rules act only on an empty id.
void ApplyNamespaceRule(NsRule rule, ObvMetric& p, StringArena& arena) {
  LabelSet& labels = p.MetricValue.Label;
  std::string_view& id = p.InstanceID;
  const auto take_if_empty = [&](std::string_view name) {
    if (id.empty()) id = LabelOr(labels, name);
  };
  switch (rule) {
    case NsRule::kNone:
      break;
    case NsRule::kWaf:
      // The only rule that changes the labels instead of the id: "domain" takes the value of
      // "resource", unless the point already has a "domain".
      if (const auto* resource = labels.Find("resource"); resource && !labels.Has("domain")) {
        labels.Set("domain", *resource);
      }
      break;
    case NsRule::kEmr:
    case NsRule::kClickhouse:
    case NsRule::kElasticsearch:
      take_if_empty("clusterId");
      break;
    case NsRule::kK8s:
      // Unlike the rules built on take_if_empty, this one replaces an id that is already set;
      // without a "cluster" label the old id stays.
      if (const auto* cluster = labels.Find("cluster")) id = *cluster;
      break;
    case NsRule::kGnw:
      take_if_empty("gnwId");
      break;
    case NsRule::kAlb:
      take_if_empty("loadBalancerId");
      break;
    case NsRule::kMemora:
      id = TrimDbSuffix(id);
      break;
    case NsRule::kFrostdb:
      // An id starting with "pi-" is treated like a missing one and gives way to "clusterId". Any
      // other id is kept, and so is a "pi-" id when there is no such label.
      if (id.empty() || id.starts_with("pi-")) {
        if (const auto* cluster = labels.Find("clusterId")) id = *cluster;
      }
      break;
    case NsRule::kXtstore:
      take_if_empty("xtClusterId");
      break;
    case NsRule::kObvDetect:
      take_if_empty("taskId");
      break;
    case NsRule::kNewBgpDdos:
      take_if_empty("InstanceId");
      break;
    case NsRule::kBvs:
      if (id.empty()) {
        if (const auto* bucket = labels.Find("BucketName")) {
          // This id is a new text, not a view of a label, so it needs the arena to live on with
          // the batch. A bucket "logs" gives "bvs_bucket_logs".
          id = arena.Concat({"bvs_bucket_", *bucket});
        }
      }
      break;
  }
}

// These overloads let DistinctOf walk decoded dimensions and finished labels with the same code.
std::string_view NameOf(const BEDimension& d) { return d.Label; }
std::string_view ValueOf(const BEDimension& d) { return d.Value; }
std::string_view NameOf(const metrics_writer::Label& l) { return l.name; }
std::string_view ValueOf(const metrics_writer::Label& l) { return l.value; }

// The distinct id of a series: every label of runs, in the order given, written as name=value
// followed by ',', in one piece of the arena.
template <typename... Runs>
std::string_view DistinctOf(StringArena& arena, const Runs&... runs) {
  // The first pass measures and the second writes, so both must agree on the two extra characters
  // per label, '=' and ','. For a=1 and bc=2 that is 4 + 5 = 9 bytes: "a=1,bc=2,". A change to the
  // written form has to be made in both passes, or the writer leaves its piece of the arena.
  size_t n = 0;
  const auto measure = [&](const auto& run) {
    for (const auto& l : run) n += NameOf(l).size() + ValueOf(l).size() + 2;
  };
  (measure(runs), ...);
  // Without any label there is nothing to write, and the id is an empty text.
  if (n == 0) return {};
  char* const out = arena.Allocate(n);
  char* w = out;
  const auto write = [&](const auto& run) {
    for (const auto& l : run) {
      const std::string_view name = NameOf(l), value = ValueOf(l);
      // An absent name or value is an empty text without storage: nothing to copy.
      if (!name.empty()) std::memcpy(w, name.data(), name.size());
      w += name.size();
      *w++ = '=';
      if (!value.empty()) std::memcpy(w, value.data(), value.size());
      w += value.size();
      *w++ = ',';
    }
  };
  (write(runs), ...);
  return {out, n};
}

// A new point of out, its labels kept in the batch's room.
ObvMetric& NewPoint(ObvMetricList& out) {
  // Adding a point can move the earlier ones when the list grows, so the reference is meant for
  // filling this point before the next is requested.
  return out.points.emplace_back(
      ObvMetric{.MetricValue = {.Label = LabelSet(out.storage.LabelRoom())}});
}

// Room for the points of a batch: "Length" as the service announces it, but never more than
// the records can yield (the announced length is outside input).
size_t Capacity(const BEResponse& resp, size_t per_record) {
  // With Length 1000, 50 records and 2 statistics this reserves min(1000, 100) = 100. A zero or
  // negative Length reserves nothing. The result is only a reservation: the list still grows when
  // more points come.
  const size_t most = resp.DataResults.size() * per_record;
  return resp.Length > 0 ? std::min(static_cast<size_t>(resp.Length), most) : 0;
}

// Texts that are the same for all points of a batch, stored once in its arena and viewed by each
// point.
struct BatchNames {
  std::string_view ns;
  std::string_view metric_name;
};

// Joins prefix and refined metric with '_': prefix "p" and metric "cpu.total" give "p_cpu_total".
// Only the metric is refined, the prefix goes in as configured. Both parts are temporary strings
// here, which is why the joined name is built in the arena.
BatchNames NamesOf(const ParseContext& mc, const obvMetricQueryDim& q, StringArena& arena) {
  const std::string& ns = q.Product.namespace_;
  const std::string prefix = mc.ObvNmspConf.GetMetricPrefix(ns);
  return {arena.Save(ns), arena.Concat({prefix, "_", RefineMetricName(q.Metric)})};
}

// Yields up to one point per record and statistic: 3 records with 2 statistics give at most 6.
ObvMetricList ParseGeneric(const ParseContext& mc, const BEResponse& resp,
                           const obvMetricQueryDim& q) {
  ObvMetricList out;
  out.points.reserve(Capacity(resp, q.FmtStatistics.size()));
  StringArena& arena = out.storage.strings;
  const BatchNames names = NamesOf(mc, q, arena);
  const NsRule rule = nmsp::FactsOf(q.Product.namespace_).parseRule;
  const bool multi = q.FmtStatistics.size() > 1;
  // Kept outside the loops so that its memory is reused; it has to be cleared for each point, or
  // labels of the previous one would carry over.
  std::vector<metrics_writer::Label> given;  // a point's labels in record order

  for (const BEMetricStat& rec : resp.DataResults) {
    for (const std::string& stat : q.FmtStatistics) {
      auto value = RecordValue(rec, stat);
      // The value is checked before a point is added, so a record lacking this statistic leaves no
      // half-filled point behind. It is skipped without a log line.
      if (!value) continue;
      ObvMetric& p = NewPoint(out);
      p.Namespace = names.ns;
      p.MetricName = names.metric_name;
      LabelSet& labels = p.MetricValue.Label;
      given.clear();
      for (const auto& d : rec.Dimensions) given.push_back({d.Label, d.Value});
      for (const auto& m : rec.Measurements) {
        // Text measurements become labels too, except for names that stand for values; numbers
        // never do, as they would change from record to record.
        if (m.Value.IsString() && !ExcludedFromLabels(m.Key))
          given.push_back({m.Key, m.Value.text});
      }
      // With several statistics this label keeps their series apart. It must be the last entry
      // pushed, because the identity below takes given.back() as the statistic's label.
      if (multi) given.push_back({"val_label", stat});  // q outlives the batch
      labels.Assign(given);
      // Identity: the dimensions in record order, then the statistic's label.
      const std::span<const metrics_writer::Label> stat_label =
          multi ? std::span<const metrics_writer::Label>(&given.back(), 1)
                : std::span<const metrics_writer::Label>();
      // Built from the record's dimensions, not from the label set, so labels that came from text
      // measurements don't alter the identity. With two statistics, a dimension instanceId=i-1 and
      // "Average" give "instanceId=i-1,val_label=Average,".
      p.DistinctID = DistinctOf(arena, rec.Dimensions, stat_label);
      // Must come before the namespace rule, which fills in or rewrites what is found here.
      if (const auto* id = labels.Find("instanceId")) p.InstanceID = *id;
      ApplyNamespaceRule(rule, p, arena);
      p.MetricValue.MetricValue = *value;
      p.MetricValue.Timestamp = MillisToSeconds(rec.Timestamp);
    }
  }
  return out;
}

// For one site metric, labels names the text measurements copied to every point, and values names
// the numeric ones that become points of their own.
struct SiteMonitorFields {
  std::vector<std::string_view> labels;
  std::unordered_set<std::string_view> values;
};

// Returns null for a metric without a table. The tables are static and hold views of string
// literals, so the returned pointer stays valid.
const SiteMonitorFields* SiteMonitorTable(std::string_view metric) {
  static const SiteMonitorFields kAvailability{{}, {"Availability"}};
  static const SiteMonitorFields kResponse{
      {"countryCN", "countryEN", "ispCN", "ispEN", "regionCN", "regionEN", "cityCN", "cityEN"},
      {"ErrorCode", "AverageCurlStarttransferTime", "AverageTotalTime", "AverageDNSTime",
       "AverageTCPConnectTime", "AverageDownloadSize", "AverageCurlPretransferTime",
       "AverageFailureRate", "AverageDownloadSpeed", "MonitorNumber", "AverageSSLConnectTime",
       "AverageRedirectTime", "AverageRedirectCount", "AverageDownloadTime"}};
  if (metric == "Availability") return &kAvailability;
  if (metric == "TaskResponseTimeStat") return &kResponse;
  return nullptr;
}

// The configuration as JSON with its secrets masked, showing the service endpoint as the pull
// tasks use it now.
std::string MaskedConfJson(const config::ObvConf& conf, const ServiceEndpoint& endpoint) {
  // All configuration fields below must be read from this masked copy. Reading one from conf would
  // put the plain secret into the log.
  const config::ObvConf c = config::MaskSecrets(conf);
  const auto cred = [](const config::ObvCredential& k) {
    return nlohmann::json{{"user_id", k.user_id},
                          {"access_key", k.access_key},
                          {"access_secret", k.access_secret},
                          {"region", k.region},
                          {"sts_token", k.sts_token}};
  };
  const auto& s = c.serverconf;
  nlohmann::json j;
  j["serverconf"] = {{"service_endpoint", endpoint.Get()},
                     {"port", s.port},
                     {"cache_strategy", s.cache_strategy},
                     {"redis_server", s.redis_server},
                     {"redis_passwd", s.redis_passwd},
                     {"page_size", s.page_size},
                     {"log_dir", s.log_dir},
                     {"log_dest", s.log_dest},
                     {"no_meta", s.no_meta},
                     {"http_proxy", s.http_proxy},
                     {"https_proxy", s.https_proxy},
                     {"no_proxy", s.no_proxy},
                     {"no_savepoint", s.no_savepoint},
                     {"log_level", s.log_level},
                     {"no_tag_prefix", s.no_tag_prefix}};
  j["remote_prom"] = {{"endpoint", c.remote_prom.endpoint},
                      {"basic_auth",
                       {{"username", c.remote_prom.basic_auth.username},
                        {"password", c.remote_prom.basic_auth.password}}}};
  j["credential"] = cred(c.credential);
  // Starting from an explicit array makes an empty list print as [] and not as null; the other
  // lists do the same.
  j["credential_list"] = nlohmann::json::array();
  for (const auto& k : c.credential_list) j["credential_list"].push_back(cred(k));
  j["datatag"] = nlohmann::json::array();
  for (const auto& t : c.datatag) j["datatag"].push_back({{"key", t.key}, {"val", t.val}});
  j["products"] = nlohmann::json::array();
  for (const auto& p : c.products) {
    nlohmann::json groups = nlohmann::json::array();
    for (const auto& g : p.metric_info) {
      nlohmann::json extras = nlohmann::json::array();
      for (const auto& e : g.mx_extra) {
        extras.push_back(
            {{"m", e.m}, {"groupby", e.groupby}, {"val_field", e.val_field}, {"kv", e.kv}});
      }
      groups.push_back({{"metric_list", g.metric_list},
                        {"dimension", g.dimension},
                        {"statistics", g.statistics},
                        {"period", g.period},
                        {"mx_extra", extras}});
    }
    j["products"].push_back({{"namespace", p.namespace_},
                             {"resource_type", p.resource_type},
                             {"metric_info", groups},
                             {"tagfilter", p.tagfilter},
                             {"period", p.period}});
  }
  // Prints one line without indentation and leaves non-ASCII text as it is. With the replace
  // handler invalid UTF-8 becomes U+FFFD; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Replaces each listed character by one '_', so the length stays the same: "cpu.idle-rate" becomes
// "cpu_idle_rate". Different names can meet in one result, as "a.b" and "a-b" both give "a_b".
std::string RefineMetricName(std::string_view metric) {
  std::string out(metric);
  for (char& c : out) {
    switch (c) {
      case '.':
      case '-':
      case '/':
      case '\\':
      case ' ':
      case '+':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

// Only name and rec decide the result; the other parameters are not used.
Result<double> getRecordValueByValField(const ParseContext&, const obvMetricQueryDim&,
                                        std::string_view name, const BEMetricStat& rec,
                                        const Runtime&) {
  return RecordValue(rec, name);
}

// Chooses the parser by namespace. The special forms branch off before the checks for an absent or
// empty record list, so their parsers may be handed an answer without records and then return no
// points.
ObvMetricList cursorDataParse(const ParseContext& mc, const BEResponse* resp,
                              const obvMetricQueryDim& q, const Runtime& app) {
  if (resp == nullptr) return {};
  switch (nmsp::FactsOf(q.Product.namespace_).parse) {
    case nmsp::ParseForm::kGeneric:
      break;
    case nmsp::ParseForm::kNetworkMonitor:
      return cursorDataParseNetworkMonitor(mc, *resp, q, app);
    case nmsp::ParseForm::kLogMonitorV2:
      return cursorDataParseNbxLogMonitorV2(mc, *resp, q, app);
    case nmsp::ParseForm::kDropped:
      return {};
  }
  if (!resp->HasDataResults) {
    app.log().Info("cursorDataParse invalid parse object:{}",
                   tools::OneLine(FormatBEResponse(*resp)));
    return {};
  }
  if (resp->DataResults.empty()) {
    app.log().Info("cursorDataParse no valid data object:{}",
                   tools::OneLine(FormatBEResponse(*resp)));
    return {};
  }
  return ParseGeneric(mc, *resp, q);
}

// Works in two ways, depending on the metric. "PingLossRate" and "ResponseTime" give a point per
// queried statistic, as in the generic form. Metrics with a table give a point per numeric
// measurement listed there, whatever statistics were queried.
ObvMetricList cursorDataParseNetworkMonitor(const ParseContext& mc, const BEResponse& resp,
                                            const obvMetricQueryDim& q, const Runtime& app) {
  ObvMetricList out;
  // Counts at least one point per record, since table metrics yield points even when the query
  // names no statistics.
  out.points.reserve(Capacity(resp, std::max<size_t>(q.FmtStatistics.size(), 1)));
  StringArena& arena = out.storage.strings;
  const BatchNames names = NamesOf(mc, q, arena);
  const std::string& metric = q.Metric;
  const bool multi = q.FmtStatistics.size() > 1;
  auto& log = app.log();

  for (const BEMetricStat& rec : resp.DataResults) {
    if (metric == "PingLossRate" || metric == "ResponseTime") {
      for (const std::string& stat : q.FmtStatistics) {
        auto value = RecordValue(rec, stat);
        if (!value) {
          log.Error("cursorDataParseNetworkMonitor PingLossRate ResponseTime parse val fail err:{}",
                    value.error());
          continue;
        }
        ObvMetric& p = NewPoint(out);
        p.Namespace = names.ns;
        p.MetricName = names.metric_name;
        LabelSet& labels = p.MetricValue.Label;
        labels.Reserve(rec.Dimensions.size() + 1);
        for (const auto& d : rec.Dimensions) labels.Set(d.Label, d.Value);
        if (multi) labels.Set("val_label", stat);
        // Here the identity covers the whole label set, so it must be taken after "val_label" is
        // set; otherwise the statistics of one record would share an id.
        p.DistinctID = DistinctOf(arena, labels);
        p.MetricValue.MetricValue = *value;
        p.MetricValue.Timestamp = MillisToSeconds(rec.Timestamp);
        p.InstanceID = LabelOr(labels, "taskId");
      }
      continue;
    }
    const SiteMonitorFields* table = SiteMonitorTable(metric);
    if (table == nullptr) {
      log.Error("cursorDataParseNetworkMonitor not support metric:{}", metric);
      continue;
    }
    // Labels common to all points of this record, gathered once and then copied into each point.
    LabelSet base;
    base.Reserve(rec.Dimensions.size() + table->labels.size());
    for (const auto& d : rec.Dimensions) base.Set(d.Label, d.Value);
    for (std::string_view name : table->labels) {
      const BEValue* v = FindMeasurement(rec, name);
      // A listed label that is missing or not a text is left out; the point is still made.
      if (v == nullptr || !v->IsString()) continue;
      base.Set(name, v->text);
    }
    // This metric has many values per record, and the label tells them apart. "Availability" has a
    // single value name and needs none.
    const bool with_val_label = metric == "TaskResponseTimeStat";
    for (const auto& m : rec.Measurements) {
      // Unlisted measurements, including those already used as labels, are passed over silently; a
      // listed one that is not a number is logged.
      if (!table->values.contains(m.Key)) continue;
      if (!m.Value.IsNumber()) {
        log.Error("cursorDataParseNetworkMonitor {} parse val fail err:{}", metric, false);
        continue;
      }
      ObvMetric& p = NewPoint(out);
      p.Namespace = names.ns;
      p.MetricName = names.metric_name;
      LabelSet& labels = p.MetricValue.Label;
      labels.Reserve(base.size() + 1);
      for (const auto& l : base) labels.Set(l.name, l.value);
      if (with_val_label) labels.Set("val_label", m.Key);
      p.MetricValue.MetricValue = m.Value.number;
      p.MetricValue.Timestamp = MillisToSeconds(rec.Timestamp);
      p.InstanceID = LabelOr(base, "taskId");
      p.DistinctID = DistinctOf(arena, labels);
    }
  }
  return out;
}

// Gives one point per numeric measurement, with labels from the dimensions, the measurement's name
// and the fixed pairs configured for the metric. The metric name is refined but gets no namespace
// prefix, and InstanceID is not set here.
ObvMetricList cursorDataParseNbxLogMonitorV2(const ParseContext& mc, const BEResponse& resp,
                                             const obvMetricQueryDim& q, const Runtime& app) {
  auto& log = app.log();
  log.Info("logmonitor-v2:{}", tools::OneLine(resp.Raw));
  log.Info("logmonitor-v2-meta:{}", MaskedConfJson(mc.ObvProdConf, mc.Endpoint));
  const auto dict =
      metrics_meta::LoadNewLogMonitorMetricMeta(&mc.ObvProdConf, nmsp::kLogMonitorV2Prefix);
  if (!dict) {
    log.Error("dedupDatapoints new logmonitor meta nil");
    return {};
  }
  log.Info("dedupDatapoints metadict:{}", metrics_meta::FormatLogMonitorMetricDict(*dict));
  // The dictionary is searched with the metric as queried, not with its refined name.
  auto extra = dict->find(q.Metric);
  if (extra == dict->end()) {
    log.Error("dedupDatapoints new logmonitor contain no target:{}", q.Metric);
    return {};
  }

  ObvMetricList out;
  StringArena& arena = out.storage.strings;
  const std::string_view ns = arena.Save(q.Product.namespace_);
  const std::string_view name = arena.Save(RefineMetricName(q.Metric));
  // The pairs outlive the dictionary: keep them in the batch.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  const auto& kv = extra->second.kv;
  // kv is a flat list of alternating keys and values. The condition i + 1 < size drops a last key
  // without a value: {"a", "1", "b"} yields only a=1. It also holds for an empty list, where
  // size() - 1 would wrap.
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    pairs.emplace_back(arena.Save(kv[i]), arena.Save(kv[i + 1]));
  }

  for (const BEMetricStat& rec : resp.DataResults) {
    for (const auto& m : rec.Measurements) {
      if (!m.Value.IsNumber()) continue;
      ObvMetric& p = NewPoint(out);
      p.Namespace = ns;
      p.MetricName = name;
      LabelSet& labels = p.MetricValue.Label;
      labels.Reserve(rec.Dimensions.size() + 1 + pairs.size());
      for (const auto& d : rec.Dimensions) labels.Set(d.Label, d.Value);
      labels.Set("val_label", m.Key);
      for (const auto& [k, v] : pairs) labels.Set(k, v);
      // Taken after all labels are set, so the measurement's name and the configured pairs are
      // part of the identity.
      p.DistinctID = DistinctOf(arena, labels);
      p.MetricValue.MetricValue = m.Value.number;
      // Times may arrive in milliseconds or seconds, and size decides: 1,700,000,000,000 is
      // divided to 1,700,000,000, while 1,700,000,000 is kept. The limit read as milliseconds lies
      // in 1973, read as seconds beyond the year 5000, so present-day times fall clearly on one
      // side.
      p.MetricValue.Timestamp =
          rec.Timestamp >= 100'000'000'000 ? MillisToSeconds(rec.Timestamp) : rec.Timestamp;
    }
  }
  return out;
}

}  // namespace obv::metrics
