#include "metrics/obvmetrics/format_data.h"

#include "metrics/obvmetrics/described_namespaces.h"
#include "metrics/obvmetrics/name_regulation.h"
#include "utils/config/conf_loader.h"
#include "utils/config/deployment_profile.h"

namespace obv::obvmetrics {
namespace {

using metrics_writer::LabelSet;
using metrics_writer::StringArena;

constexpr size_t kTagLimit = 100;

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

// The key under which the description of the point's instance is stored.
std::string_view DescKey(const ObvMetric& p, std::string_view ns, StringArena& arena) {
  const std::string_view id = p.InstanceID;
  if (ns == "nbx_edgx") return arena.Concat({"edgx_", id});
  if (ns == "nbx_amqp") {
    if (const auto* region = PointLabel(p, "regionId")) return arena.Concat({id, "_", *region});
    return id;
  }
  if (ns == "nbx_physical_connection" && !id.starts_with("vgw-")) {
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

void Describe(const ObvMetric& p, const tools::PrehashedKey& id_key, const SeriesPlan& plan,
              const metrics::MetricContext& mc, SeriesStorage& st, LabelSet& labels) {
  const std::string_view ns = plan.ns;
  StringArena& arena = st.strings;
  if (!p.InstanceID.empty()) {
    const std::string_view key = DescKey(p, ns, arena);
    auto item = key.data() == p.InstanceID.data() ? mc.gCacheDescInfo.Load(id_key)
                                                  : mc.gCacheDescInfo.Load(key);
    if (item) {
      if (plan.region_from_desc) labels.Set("regionId", item->RegionID);
      if (!plan.desc_name_label.empty()) labels.Set(plan.desc_name_label, item->Desc);
      if (ns == "nbx_frostdb") {
        if (PointLabel(p, "clusterId") && !item->Extra.empty()) {
          const std::string_view key = FrostdbRoleKey(p, arena);
          if (!key.empty()) {
            if (auto it = item->Extra.find(std::string(key)); it != item->Extra.end()) {
              labels.Set("role", it->second);
            }
          }
        }
      } else if (ns != "nbx_qdb_dashboard" ||
                 (!item->Extra.empty() && !p.InstanceID.starts_with("pc-"))) {
        for (const auto& [name, value] : item->Extra) {
          labels.Set(RegulatedName({}, name, arena), value);
        }
      }
      st.Pin(std::move(item));
    }
  }
  if (ns == "nbx_gnw") {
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
  if (ns == "nbx_lbq_dashboard" && !p.InstanceID.empty()) {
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

SeriesPlan MakeSeriesPlan(const metrics::MetricContext& mc, std::string_view ns,
                          const AppContext& app) {
  SeriesPlan plan;
  plan.ns = ns;
  plan.host = ns == "nbx_vmk_dashboard";
  plan.tags = config::HasResourceTypeRow(std::string(ns));
  plan.described = IsDescribedNamespace(ns);
  plan.region_from_desc = ns != "nbx_amqp" && ns != "nbx_gnw" && ns != "nbx_edgx";
  plan.desc_name_label = DescNameLabel(ns);
  plan.networkmonitor = ns == "nbx_networkmonitor";
  plan.detect = ns == "nbx_obv_detect";
  plan.drop_region = ns == "nbx_bvs_dashboard";
  const auto& conf = mc.ObvProdConf;
  plan.time_shift = ns == "nbx_cdn" && app.Profile &&
                    app.Profile->InList("time_shift_accounts", conf.credential.user_id);
  plan.tag_prefix = conf.serverconf.no_tag_prefix ? std::string_view() : "tag_";
  for (const auto& t : conf.datatag) {
    if (!t.key.empty() && !t.val.empty()) plan.datatags.emplace_back(t.key, t.val);
  }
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
  LabelSet& labels = out.TagsMap;
  const LabelSet& own = p.MetricValue.Label;
  labels.Reserve(own.size() + 16);
  const std::string_view id = p.InstanceID;
  const tools::PrehashedKey id_key(id);  // one hash for every lookup by instance id

  // 1. The point's own labels with a value.
  labels.AssignIf(own, [&](const metrics_writer::Label& l) {
    return !l.value.empty() && !(plan.drop_region && l.name == "region");
  });
  // 2. Host (looked up even with an empty instance id).
  if (plan.host) {
    if (auto host = mc.gCacheHostInfo.Load(id_key)) {
      labels.Set("ipgroup", host->IPGroup);
      labels.Set("hostname", host->HostName);
      labels.Set("regionId", host->Region);
      if (id.starts_with("host-")) {
        for (const auto& [name, value] : host->ObvGroupInfo) labels.Set(name, value);
      }
      st.Pin(std::move(host));
    }
  }
  // 3. Resource tags: the first 100 entries of the list.
  if (plan.tags && !id.empty()) {
    if (auto tags = mc.gCacheTagInfo.Load(id_key)) {
      const size_t n = std::min(tags->Tags.size(), kTagLimit);
      for (size_t i = 0; i < n; ++i) {
        const auto& tag = tags->Tags[i];
        if (tag.TKey.starts_with("nbx:") || tag.TKey.starts_with("kxq.")) continue;
        labels.Set(RegulatedName(plan.tag_prefix, tag.TKey, st.strings), tag.TVal);
      }
      st.Pin(std::move(tags));
    }
  }
  // 4. Configured data tags.
  for (const auto& [k, v] : plan.datatags) labels.Set(k, v);
  // 5. Description.
  if (plan.described) Describe(p, id_key, plan, mc, st, labels);
  // 6. Site-monitoring task (looked up even with an empty instance id).
  if (plan.networkmonitor) {
    if (auto task = mc.gCacheNetworkmonitorTaskinfo.Load(id_key)) {
      labels.Set("taskname", task->TaskName);
      labels.Set("taskaddr", task->Address);
      st.Pin(std::move(task));
    }
  }
  // 7. Resource group.
  if (!id.empty()) {
    if (auto rm = mc.gCacheRMInfo.Load(id_key)) {
      labels.Set("rmgroup_id", rm->ResourceGroupID);
      labels.Set("rmgroup_name", rm->ResourceGroupName);
      st.Pin(std::move(rm));
    }
  }
  // 8. Detection task, then its host.
  if (plan.detect) {
    if (const auto* task_id = own.Find("taskId")) {
      if (auto task = mc.gCacheDetctInfo.Load(*task_id)) {
        labels.Set("TaskName", task->TaskName);
        labels.Set("TaskType", task->TaskType);
        labels.Set("TaskTarget", task->TaskTarget);
        labels.Set("GroupId", task->GroupId);
        labels.Set("GroupName", task->GroupName);
        st.Pin(std::move(task));
      }
    }
    if (!id.empty()) {
      if (auto host = mc.gCacheHostInfo.Load(id_key)) {
        labels.Set("hostname", host->HostName);
        labels.Set("regionId", host->Region);
        st.Pin(std::move(host));
      }
    }
  }
  out.Metric = p.MetricName;
  out.Value = p.MetricValue.MetricValue;
  out.Time = ShiftedTime(p.MetricValue.Timestamp, plan.time_shift);
}

}  // namespace obv::obvmetrics
