#include "metrics/obvmetrics/format_data.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/obvmetrics/name_regulation.h"
#include "utils/config/deployment_profile.h"
#include "utils/metrics_writer/write_request.h"

namespace obv::obvmetrics {
namespace {

using metrics_writer::Label;
using metrics_writer::LabelSet;
using metrics_writer::StringArena;

constexpr size_t kTagLimit = 100;
constexpr std::string_view kTagPrefix = "tag_";

const std::string_view* PointLabel(const ObvMetric& p, std::string_view name) {
  return p.MetricValue.Label.Find(name);
}

// What the cached items of a resource add to its series, set one by one as below, is merged once
// per namespace and kept in the run context's enrichment cache (one run in wire form).

// Resource tags: the first 100 entries of the list without the system ones.
void AddTags(const cache::TagInfoItem& item, bool prefixed, StringArena& names, LabelSet& set) {
  const size_t n = std::min(item.Tags.size(), kTagLimit);
  for (size_t i = 0; i < n; ++i) {
    const auto& tag = item.Tags[i];
    if (tag.TKey.starts_with("nbx:") || tag.TKey.starts_with("kxq.")) continue;
    set.Set(RegulatedName(prefixed ? kTagPrefix : std::string_view(), tag.TKey, names), tag.TVal);
  }
}

// What a description adds: "regionId", its name label and its extra labels, set in that order.
void AddDesc(const cache::DescInfoItem& item, const SeriesPlan& plan, bool extras,
             StringArena& names, LabelSet& set) {
  if (plan.region_from_desc) set.Set("regionId", item.RegionID);
  if (!plan.desc_name_label.empty()) set.Set(plan.desc_name_label, item.Desc);
  if (extras) {
    for (const auto& [name, value] : item.Extra) set.Set(RegulatedName({}, name, names), value);
  }
}

// Whether the extra labels of a description go to the series of instance id.
bool DescExtras(const cache::DescInfoItem& item, const SeriesPlan& plan, std::string_view id) {
  using Rule = SeriesPlan::DescRule;
  if (plan.desc_rule == Rule::kFrostdb) return false;
  return plan.desc_rule != Rule::kQdb || (!item.Extra.empty() && !id.starts_with("pc-"));
}

// Tags (3), data tags (4), description (5) and resource group (7) of one resource.
std::shared_ptr<const cache::SeriesEnrichment> MakeEnrichment(
    std::shared_ptr<const cache::TagInfoItem> tags, std::shared_ptr<const cache::DescInfoItem> desc,
    std::shared_ptr<const cache::RMResourceItem> rm, std::string_view id, const SeriesPlan& plan,
    uint64_t generation) {
  StringArena names;
  LabelSet set;
  if (tags) AddTags(*tags, plan.tag_prefix, names, set);
  set.Merge(plan.datatags.labels());
  if (desc) AddDesc(*desc, plan, DescExtras(*desc, plan, id), names, set);
  if (rm) {
    set.Set("rmgroup_id", rm->ResourceGroupID);
    set.Set("rmgroup_name", rm->ResourceGroupName);
  }
  auto e = std::make_shared<cache::SeriesEnrichment>();
  e->generation.store(generation, std::memory_order_relaxed);
  e->tags = std::move(tags);
  e->desc = std::move(desc);
  e->rm = std::move(rm);
  e->run = metrics_writer::LabelRun(set.labels());
  return e;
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
              const cache::ItemStores& stores, SeriesStorage& st, LabelSet& labels) {
  using Rule = SeriesPlan::DescRule;
  StringArena& arena = st.strings;
  // The description's own labels are in the enrichment run; a frostdb node adds its role.
  if (const auto* item = items.desc; item && plan.desc_rule == Rule::kFrostdb) {
    if (PointLabel(p, "clusterId") && !item->Extra.empty()) {
      const std::string_view key = FrostdbRoleKey(p, arena);
      if (!key.empty()) {
        if (auto it = item->Extra.find(std::string(key)); it != item->Extra.end()) {
          labels.Set("role", it->second);
        }
      }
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
      auto item = stores.gCacheDescInfo.Load(*id);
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
      if (auto item = stores.gCacheDescInfo.Load(key)) {
        labels.Set("listen_name", item->Desc);
        st.Pin(std::move(item));
      }
    }
  }
}

}  // namespace

namespace {

using EnrichmentPtr = std::shared_ptr<const cache::SeriesEnrichment>;

// The enrichment of each point with an instance id: the cached entry where no store changed
// since it was made or where the items it was made from are still the stored ones; made anew
// otherwise. Points without an instance id get the data tags alone.
void Enrich(std::span<const ObvMetric* const> points, const SeriesPlan& plan,
            const cache::ItemStores& stores, SeriesStorage& st, std::span<SeriesItems> items) {
  // Read before any item: a store from now on makes the entries checked here look stale, never
  // the other way round.
  const uint64_t generation = stores.gCacheTagInfo.Generation() +
                              stores.gCacheDescInfo.Generation() + stores.gCacheRMInfo.Generation();
  const size_t n = points.size();
  std::vector<tools::TextDigest> keys;
  std::vector<uint32_t> at;
  std::vector<std::string_view> desc_keys;
  keys.reserve(n);
  at.reserve(n);
  desc_keys.reserve(n);
  // Keys: the digest of the instance id under a seed of the namespace and the tag naming; one
  // whose description key is another text, that of "<id length>:<id><description key>" under a
  // second seed (the length keeps the split).
  const std::string naming = std::string(plan.ns) + (plan.tag_prefix ? ":t" : ":-");
  const uint64_t seed = tools::HashText(naming);
  const uint64_t composite_seed = tools::HashText(naming + ":composite");
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view id = points[i]->InstanceID;
    if (id.empty()) {
      items[i].enrichment = plan.datatags.labels();
      continue;
    }
    const std::string_view desc_key =
        plan.described ? DescKey(*points[i], plan.desc_rule, st.strings) : std::string_view();
    if (desc_key.empty() || desc_key.data() == id.data()) {
      keys.push_back(tools::TextDigest::Of(id, seed));
    } else {
      text.assign(std::to_string(id.size()));
      text += ':';
      text += id;
      text += desc_key;
      keys.push_back(tools::TextDigest::Of(text, composite_seed));
    }
    at.push_back(static_cast<uint32_t>(i));
    desc_keys.push_back(desc_key);
  }
  std::vector<const cache::SeriesEnrichment*> found(keys.size(), nullptr);
  st.pins.reserve(st.pins.size() + keys.size());
  stores.gCacheSeriesEnrichment.LoadEach(std::span<const tools::TextDigest>(keys),
                                         [&](size_t j, const EnrichmentPtr& e) {
                                           found[j] = e.get();
                                           st.Pin(e);
                                         });

  std::vector<uint32_t> stale;
  for (size_t j = 0; j < keys.size(); ++j) {
    if (found[j] == nullptr || found[j]->generation.load(std::memory_order_acquire) != generation) {
      stale.push_back(static_cast<uint32_t>(j));
    }
  }
  if (!stale.empty()) {
    struct Stored {
      std::shared_ptr<const cache::TagInfoItem> tags;
      std::shared_ptr<const cache::DescInfoItem> desc;
      std::shared_ptr<const cache::RMResourceItem> rm;
    };
    std::vector<Stored> now(stale.size());
    std::vector<tools::PrehashedKey> ids;  // of the stale points, hashed once for both stores
    ids.reserve(stale.size());
    for (const uint32_t j : stale) ids.emplace_back(points[at[j]]->InstanceID);
    std::vector<tools::PrehashedKey> store_keys;
    store_keys.reserve(stale.size());
    const auto load = [&]<typename T>(const cache::InfoStore<T>& store,
                                      std::shared_ptr<const T> Stored::*slot, auto key_of) {
      store_keys.clear();
      for (size_t k = 0; k < stale.size(); ++k) store_keys.push_back(key_of(k));
      store.LoadEach(std::span<const tools::PrehashedKey>(store_keys),
                     [&](size_t k, const std::shared_ptr<const T>& item) { now[k].*slot = item; });
    };
    const auto by_id = [&](size_t k) { return ids[k]; };
    if (plan.tags) load(stores.gCacheTagInfo, &Stored::tags, by_id);
    if (plan.described) {
      load(stores.gCacheDescInfo, &Stored::desc, [&](size_t k) {
        const std::string_view key = desc_keys[stale[k]];
        return key.data() == ids[k].key.data() ? ids[k] : tools::PrehashedKey(key);
      });
    }
    load(stores.gCacheRMInfo, &Stored::rm, by_id);
    for (size_t k = 0; k < stale.size(); ++k) {
      const uint32_t j = stale[k];
      const cache::SeriesEnrichment* old = found[j];
      Stored& cur = now[k];
      if (old && old->tags == cur.tags && old->desc == cur.desc && old->rm == cur.rm) {
        old->generation.store(generation, std::memory_order_release);
        continue;
      }
      EnrichmentPtr e = MakeEnrichment(std::move(cur.tags), std::move(cur.desc), std::move(cur.rm),
                                       ids[k].key, plan, generation);
      stores.gCacheSeriesEnrichment.Store(keys[j], e);
      found[j] = e.get();
      st.Pin(std::move(e));
    }
  }
  for (size_t j = 0; j < keys.size(); ++j) {
    SeriesItems& it = items[at[j]];
    it.enrichment = found[j]->run.labels();
    it.desc = found[j]->desc.get();
  }
}

}  // namespace

void LookupItems(std::span<const ObvMetric* const> points, const SeriesPlan& plan,
                 const cache::ItemStores& stores, SeriesStorage& st, std::span<SeriesItems> items) {
  using Key = std::optional<tools::PrehashedKey>;
  const size_t n = points.size();
  // Hashed once for every store read by instance id.
  std::vector<tools::PrehashedKey> ids;
  if (plan.host || plan.detect || plan.networkmonitor) {
    ids.reserve(n);
    for (const ObvMetric* p : points) ids.emplace_back(p->InstanceID);
  }
  std::vector<tools::PrehashedKey> keys;
  std::vector<uint32_t> at;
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
  load(plan.host || plan.detect, stores.gCacheHostInfo, &SeriesItems::host,
       [&](size_t i) { return plan.host ? by_id(i) : by_set_id(i); });
  Enrich(points, plan, stores, st, items);
  // The site-monitoring task is looked up even with an empty instance id.
  load(plan.networkmonitor, stores.gCacheNetworkmonitorTaskinfo, &SeriesItems::task, by_id);
  load(plan.detect, stores.gCacheDetctInfo, &SeriesItems::detect, [&](size_t i) -> Key {
    const auto* task_id = points[i]->MetricValue.Label.Find("taskId");
    return task_id ? Key(tools::PrehashedKey(*task_id)) : Key();
  });
}

SeriesPlan MakeSeriesPlan(const config::ObvConf& conf, const config::DeploymentProfile* profile,
                          std::string_view ns) {
  SeriesPlan plan;
  plan.ns = ns;
  const nmsp::Namespace& facts = nmsp::FactsOf(ns);
  plan.host = facts.hosts;
  plan.tags = facts.tagged;
  plan.described = facts.Described();
  plan.region_from_desc = facts.regionFromDesc;
  plan.desc_name_label = facts.descNameLabel;
  plan.desc_rule = facts.descRule;
  plan.networkmonitor = facts.tasks == nmsp::Tasks::kProbe;
  plan.detect = facts.tasks == nmsp::Tasks::kDetection;
  plan.drop_region = facts.dropRegion;
  plan.time_shift =
      facts.timeShift && profile && profile->InList("time_shift_accounts", conf.credential.user_id);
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

MetricPoint FormatData(const ObvMetric& p, const SeriesPlan& plan, const cache::ItemStores& stores,
                       SeriesStorage& st) {
  MetricPoint out;
  FormatData(p, plan, stores, st, out);
  return out;
}

void FormatData(const ObvMetric& p, const SeriesPlan& plan, const cache::ItemStores& stores,
                SeriesStorage& st, MetricPoint& out) {
  const ObvMetric* const point = &p;
  SeriesItems items;
  LookupItems({&point, 1}, plan, stores, st, {&items, 1});
  FormatData(p, items, plan, stores, st, out);
}

void FormatData(const ObvMetric& p, const SeriesItems& items, const SeriesPlan& plan,
                const cache::ItemStores& stores, SeriesStorage& st, MetricPoint& out) {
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
  // 3-5, 7. Resource tags (the first 100 entries of the list), configured data tags,
  // description and resource group: the resource's enrichment run, handed to the encoder as it
  // is (merged as the series is written) unless labels set below must replace some of it; then
  // what the description adds per point.
  using Rule = SeriesPlan::DescRule;
  const bool set_later =
      plan.networkmonitor || plan.detect ||
      (plan.described && (plan.desc_rule == Rule::kFrostdb || plan.desc_rule == Rule::kGnw ||
                          plan.desc_rule == Rule::kLbq));
  if (set_later) {
    labels.Merge(items.enrichment);
    out.Run = {};
  } else {
    out.Run = items.enrichment;
  }
  if (plan.described) Describe(p, items, plan, stores, st, labels);
  // 6. Site-monitoring task.
  if (items.task) {
    labels.Set("taskname", items.task->TaskName);
    labels.Set("taskaddr", items.task->Address);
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
