#include "metrics/obvmetrics/format_data.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/obvmetrics/described_namespaces.h"
#include "metrics/obvmetrics/name_regulation.h"
#include "utils/config/conf_loader.h"
#include "utils/config/deployment_profile.h"
#include "utils/metrics_writer/write_request.h"

namespace obv::obvmetrics {
namespace {

using metrics_writer::Label;
using metrics_writer::LabelSet;
using metrics_writer::StringArena;

constexpr size_t kTagLimit = 100;
constexpr std::string_view kTagPrefix = "tag_";

std::string_view DescNameLabel(std::string_view ns) {
  if (ns == "nbx_memora" || ns == "nbx_qdb_dashboard" || ns == "nbx_lbq_dashboard" ||
      ns == "nbx_mongodb" || ns == "nbx_frostdb") {
    return "desc";
  }
  if (ns == "nbx_rocketmq") return "rocketmq_name";
  if (ns == "nbx_vpc_eip") return "eip_name";
  if (ns == "nbx_bvs_dashboard") return {};
  return "ins_name";
}

const std::string_view* PointLabel(const ObvMetric& p, std::string_view name) {
  return p.MetricValue.Label.Find(name);
}

// What a cached item adds to the series of its resource is prepared once per snapshot and kept
// in the item's memo: the labels set one by one as below, kept as one run in wire form.

// Resource tags: the first 100 entries of the list without the system ones.
metrics_writer::LabelRun PrepareTags(const cache::TagInfoItem& item, bool prefixed) {
  StringArena names;
  LabelSet set;
  const size_t n = std::min(item.Tags.size(), kTagLimit);
  for (size_t i = 0; i < n; ++i) {
    const auto& tag = item.Tags[i];
    if (tag.TKey.starts_with("nbx:") || tag.TKey.starts_with("kxq.")) continue;
    set.Set(RegulatedName(prefixed ? kTagPrefix : std::string_view(), tag.TKey, names), tag.TVal);
  }
  return metrics_writer::LabelRun(set.labels());
}

struct TagLabels {
  bool prefixed = true;
  metrics_writer::LabelRun run;
};

// The tag labels of item under the naming of plan.
std::span<const Label> TagRun(const cache::TagInfoItem& item, const SeriesPlan& plan,
                              SeriesStorage& st) {
  const auto& memo = item.memo.Get<TagLabels>([&] {
    return TagLabels{plan.tag_prefix, PrepareTags(item, plan.tag_prefix)};
  });
  if (memo.prefixed == plan.tag_prefix) return memo.run.labels();
  // A context with the other naming reads the item: prepared for this batch only.
  auto run = std::make_shared<const metrics_writer::LabelRun>(PrepareTags(item, plan.tag_prefix));
  const auto labels = run->labels();
  st.Pin(std::move(run));
  return labels;
}

// What a description adds: "regionId", its name label and its extra labels, set in that order.
metrics_writer::LabelRun PrepareDesc(const cache::DescInfoItem& item, bool region,
                                     std::string_view name_label, bool extras) {
  StringArena names;
  LabelSet set;
  if (region) set.Set("regionId", item.RegionID);
  if (!name_label.empty()) set.Set(name_label, item.Desc);
  if (extras) {
    for (const auto& [name, value] : item.Extra) set.Set(RegulatedName({}, name, names), value);
  }
  return metrics_writer::LabelRun(set.labels());
}

struct DescLabels {
  bool region = false;
  std::string_view name_label;  // a literal of DescNameLabel
  bool extras = false;
  metrics_writer::LabelRun run;
};

// The description labels of item for a plan; extras says whether its extra labels are added.
std::span<const Label> DescRun(const cache::DescInfoItem& item, const SeriesPlan& plan, bool extras,
                               SeriesStorage& st) {
  const bool region = plan.region_from_desc;
  const std::string_view name = plan.desc_name_label;
  const auto& memo = item.memo.Get<DescLabels>([&] {
    return DescLabels{region, name, extras, PrepareDesc(item, region, name, extras)};
  });
  if (memo.region == region && memo.name_label == name && memo.extras == extras) {
    return memo.run.labels();
  }
  // Another namespace reads the item: prepared for this batch only.
  auto run =
      std::make_shared<const metrics_writer::LabelRun>(PrepareDesc(item, region, name, extras));
  const auto labels = run->labels();
  st.Pin(std::move(run));
  return labels;
}

metrics_writer::LabelRun PrepareGroup(const cache::RMResourceItem& item) {
  const Label labels[] = {{"rmgroup_id", item.ResourceGroupID},
                          {"rmgroup_name", item.ResourceGroupName}};
  return metrics_writer::LabelRun(labels);
}

// The key under which the description of the point's instance is stored.
std::string_view DescKey(const ObvMetric& p, SeriesPlan::DescRule rule, StringArena& arena) {
  using Rule = SeriesPlan::DescRule;
  const std::string_view id = p.InstanceID;
  if (rule == Rule::kEdgx) return arena.Concat({"edgx_", id});
  if (rule == Rule::kAmqp) {
    if (const auto* region = PointLabel(p, "regionId")) return arena.Concat({id, "_", *region});
    return id;
  }
  if (rule == Rule::kPhysicalConnection && !id.starts_with("vgw-")) {
    return arena.Concat({"physicalconn_", id});
  }
  return id;
}

// The role key of a frostdb node: "<pi-id>:role", from nodeId and then instanceId.
std::string_view FrostdbRoleKey(const ObvMetric& p, StringArena& arena) {
  std::string_view key;
  for (std::string_view name : {"nodeId", "instanceId"}) {
    const auto* v = PointLabel(p, name);
    if (v == nullptr) continue;
    key =
        (v->starts_with("pi-") && v->size() > 3) ? arena.Concat({*v, ":role"}) : std::string_view();
  }
  return key;
}

void Describe(const ObvMetric& p, const SeriesItems& items, const SeriesPlan& plan,
              const metrics::MetricContext& mc, SeriesStorage& st, LabelSet& labels) {
  using Rule = SeriesPlan::DescRule;
  StringArena& arena = st.strings;
  if (const auto* item = items.desc) {
    if (plan.desc_rule == Rule::kFrostdb) {
      labels.Merge(DescRun(*item, plan, false, st));
      if (PointLabel(p, "clusterId") && !item->Extra.empty()) {
        const std::string_view key = FrostdbRoleKey(p, arena);
        if (!key.empty()) {
          if (auto it = item->Extra.find(std::string(key)); it != item->Extra.end()) {
            labels.Set("role", it->second);
          }
        }
      }
    } else {
      const bool extras = plan.desc_rule != Rule::kQdb ||
                          (!item->Extra.empty() && !p.InstanceID.starts_with("pc-"));
      labels.Merge(DescRun(*item, plan, extras, st));
    }
  }
  if (plan.desc_rule == Rule::kGnw) {
    struct Ref {
      std::string_view label, name_label, region_label;
    };
    for (const Ref r :
         {Ref{"trInstanceId", "tr_name", "tr_region"}, Ref{"attachmentId", "attachment_name", {}},
          Ref{"vgwInstanceId", "vgw_name", "vgw_region"}}) {
      const auto* id = PointLabel(p, r.label);
      if (id == nullptr) continue;
      auto item = mc.gCacheDescInfo.Load(*id);
      if (!item) continue;
      labels.Set(r.name_label, item->Desc);
      if (!r.region_label.empty() && !item->RegionID.empty()) {
        labels.Set(r.region_label, item->RegionID);
      }
      st.Pin(std::move(item));
    }
  }
  if (plan.desc_rule == Rule::kLbq && !p.InstanceID.empty()) {
    const auto* protocol = PointLabel(p, "protocol");
    const auto* port = PointLabel(p, "port");
    if (protocol && port) {
      const auto key = arena.Concat({p.InstanceID, "_", *protocol, "_", *port});
      if (auto item = mc.gCacheDescInfo.Load(key)) {
        labels.Set("listen_name", item->Desc);
        st.Pin(std::move(item));
      }
    }
  }
}

}  // namespace

void LookupItems(std::span<const ObvMetric* const> points, const SeriesPlan& plan,
                 const metrics::MetricContext& mc, SeriesStorage& st,
                 std::span<SeriesItems> items) {
  using Key = std::optional<tools::PrehashedKey>;
  const size_t n = points.size();
  std::vector<tools::PrehashedKey> ids;  // hashed once for every store read by instance id
  ids.reserve(n);
  for (const ObvMetric* p : points) ids.emplace_back(p->InstanceID);
  std::vector<tools::PrehashedKey> keys;
  std::vector<uint32_t> at;
  keys.reserve(n);
  at.reserve(n);
  st.pins.reserve(st.pins.size() + 3 * n);
  // Reads store for each point i with a key_of(i), into items[i].*slot.
  const auto load = [&]<typename T>(bool wanted, const cache::InfoStore<T>& store,
                                    const T* SeriesItems::*slot, auto key_of) {
    if (!wanted) return;
    keys.clear();
    at.clear();
    for (size_t i = 0; i < n; ++i) {
      if (const Key key = key_of(i)) keys.push_back(*key), at.push_back(static_cast<uint32_t>(i));
    }
    store.LoadEach(std::span<const tools::PrehashedKey>(keys),
                   [&](size_t j, const std::shared_ptr<const T>& item) {
                     items[at[j]].*slot = item.get();
                     st.Pin(item);
                   });
  };
  const auto by_id = [&](size_t i) -> Key { return ids[i]; };
  const auto by_set_id = [&](size_t i) -> Key { return ids[i].key.empty() ? Key() : Key(ids[i]); };

  // The host is looked up even with an empty instance id, except for a detection task's.
  load(plan.host || plan.detect, mc.gCacheHostInfo, &SeriesItems::host,
       [&](size_t i) { return plan.host ? by_id(i) : by_set_id(i); });
  load(plan.tags, mc.gCacheTagInfo, &SeriesItems::tags, by_set_id);
  load(plan.described, mc.gCacheDescInfo, &SeriesItems::desc, [&](size_t i) -> Key {
    if (ids[i].key.empty()) return {};
    const std::string_view key = DescKey(*points[i], plan.desc_rule, st.strings);
    return key.data() == ids[i].key.data() ? ids[i] : tools::PrehashedKey(key);
  });
  // The site-monitoring task is looked up even with an empty instance id.
  load(plan.networkmonitor, mc.gCacheNetworkmonitorTaskinfo, &SeriesItems::task, by_id);
  load(true, mc.gCacheRMInfo, &SeriesItems::rm, by_set_id);
  load(plan.detect, mc.gCacheDetctInfo, &SeriesItems::detect, [&](size_t i) -> Key {
    const auto* task_id = points[i]->MetricValue.Label.Find("taskId");
    return task_id ? Key(tools::PrehashedKey(*task_id)) : Key();
  });
}

SeriesPlan MakeSeriesPlan(const metrics::MetricContext& mc, std::string_view ns,
                          const AppContext& app) {
  SeriesPlan plan;
  plan.ns = ns;
  plan.host = ns == "nbx_vmk_dashboard";
  plan.tags = config::HasResourceTypeRow(std::string(ns));
  plan.described = IsDescribedNamespace(ns);
  plan.region_from_desc = ns != "nbx_amqp" && ns != "nbx_gnw" && ns != "nbx_edgx";
  plan.desc_name_label = DescNameLabel(ns);
  using Rule = SeriesPlan::DescRule;
  plan.desc_rule = ns == "nbx_edgx"                  ? Rule::kEdgx
                   : ns == "nbx_amqp"                ? Rule::kAmqp
                   : ns == "nbx_physical_connection" ? Rule::kPhysicalConnection
                   : ns == "nbx_frostdb"             ? Rule::kFrostdb
                   : ns == "nbx_qdb_dashboard"       ? Rule::kQdb
                   : ns == "nbx_gnw"                 ? Rule::kGnw
                   : ns == "nbx_lbq_dashboard"       ? Rule::kLbq
                                                     : Rule::kPlain;
  plan.networkmonitor = ns == "nbx_networkmonitor";
  plan.detect = ns == "nbx_obv_detect";
  plan.drop_region = ns == "nbx_bvs_dashboard";
  const auto& conf = mc.ObvProdConf;
  plan.time_shift = ns == "nbx_cdn" && app.Profile &&
                    app.Profile->InList("time_shift_accounts", conf.credential.user_id);
  plan.tag_prefix = !conf.serverconf.no_tag_prefix;
  LabelSet datatags;
  for (const auto& t : conf.datatag) {
    if (!t.key.empty() && !t.val.empty()) datatags.Set(t.key, t.val);
  }
  plan.datatags = metrics_writer::LabelRun(datatags.labels());
  return plan;
}

int64_t ShiftedTime(int64_t t, bool shift) {
  if (!shift) return t;
  if (t > 1656475200000) return t + 270000;
  if (t > 1656475200) return t + 270;
  return t;
}

MetricPoint FormatData(const ObvMetric& p, const SeriesPlan& plan, const metrics::MetricContext& mc,
                       SeriesStorage& st) {
  MetricPoint out;
  FormatData(p, plan, mc, st, out);
  return out;
}

void FormatData(const ObvMetric& p, const SeriesPlan& plan, const metrics::MetricContext& mc,
                SeriesStorage& st, MetricPoint& out) {
  const ObvMetric* const point = &p;
  SeriesItems items;
  LookupItems({&point, 1}, plan, mc, st, {&items, 1});
  FormatData(p, items, plan, mc, st, out);
}

void FormatData(const ObvMetric& p, const SeriesItems& items, const SeriesPlan& plan,
                const metrics::MetricContext& mc, SeriesStorage& st, MetricPoint& out) {
  LabelSet& labels = out.TagsMap;
  const LabelSet& own = p.MetricValue.Label;
  labels.Reserve(own.size() + 16);
  const std::string_view id = p.InstanceID;

  // 1. The point's own labels with a value.
  labels.AssignIf(own, [&](const metrics_writer::Label& l) {
    return !l.value.empty() && !(plan.drop_region && l.name == "region");
  });
  // 2. Host.
  if (plan.host && items.host) {
    const auto* host = items.host;
    labels.Set("ipgroup", host->IPGroup);
    labels.Set("hostname", host->HostName);
    labels.Set("regionId", host->Region);
    if (id.starts_with("host-")) {
      for (const auto& [name, value] : host->ObvGroupInfo) labels.Set(name, value);
    }
  }
  // 3. Resource tags: the first 100 entries of the list.
  if (items.tags) {
    labels.Merge(TagRun(*items.tags, plan, st));
  }
  // 4. Configured data tags.
  labels.Merge(plan.datatags.labels());
  // 5. Description.
  if (plan.described) Describe(p, items, plan, mc, st, labels);
  // 6. Site-monitoring task.
  if (items.task) {
    labels.Set("taskname", items.task->TaskName);
    labels.Set("taskaddr", items.task->Address);
  }
  // 7. Resource group.
  if (items.rm) {
    labels.Merge(
        items.rm->memo.Get<metrics_writer::LabelRun>([&] { return PrepareGroup(*items.rm); })
            .labels());
  }
  // 8. Detection task, then its host.
  if (items.detect) {
    const auto* task = items.detect;
    labels.Set("TaskName", task->TaskName);
    labels.Set("TaskType", task->TaskType);
    labels.Set("TaskTarget", task->TaskTarget);
    labels.Set("GroupId", task->GroupId);
    labels.Set("GroupName", task->GroupName);
  }
  if (plan.detect && items.host) {
    labels.Set("hostname", items.host->HostName);
    labels.Set("regionId", items.host->Region);
  }
  out.Metric = p.MetricName;
  out.Value = p.MetricValue.MetricValue;
  out.Time = ShiftedTime(p.MetricValue.Timestamp, plan.time_shift);
}

}  // namespace obv::obvmetrics
