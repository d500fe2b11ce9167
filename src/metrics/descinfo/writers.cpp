/*
 * Turns the entries of one decoded describe answer into cached items, resource-group records and
 * tags. writeDescInfoItem checks that the record fits the namespace, and writeDescInfoByDescriptor
 * builds each item from the descriptor's settings, lets the special cases add or replace fields,
 * and stores it. Items and group records are stored entry by entry, tags are gathered and written
 * once after the loop. The IPv6 gateway table links separate calls: an address entry finds its
 * gateway's name only if that gateway was stored earlier.
 */
#include "metrics/descinfo/writers.h"

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <vector>

#include "metrics/cache/info_cache.h"
#include "metrics/descinfo/edgx_isp.h"
#include "metrics/taginfo/tag_info.h"
#include "utils/tools/unix_time.h"

namespace obv::descinfo {
namespace {

using cache::DescInfoItem;

// Returns a reference, so a missing key needs an object that outlives the call, which is the
// static empty string. Callers cannot tell a missing field from an empty one.
const std::string& Field(const DescEntry& e, std::string_view key) {
  static const std::string kEmpty;
  auto it = e.fields.find(std::string(key));
  return it == e.fields.end() ? kEmpty : it->second;
}

const std::string& NodeField(const std::map<std::string, std::string>& node, std::string_view key) {
  static const std::string kEmpty;
  auto it = node.find(std::string(key));
  return it == node.end() ? kEmpty : it->second;
}

// With id "a1", region "r1" and prefix "p/", Plain gives "a1", Prefix gives "p/a1" and IdRegion
// gives "a1_r1", which keeps equal ids of two regions apart in the cache.
std::string ItemKey(const NamespaceDescriptor& s, const DescEntry& e, const std::string& region) {
  switch (s.keyForm) {
    case KeyForm::Plain:
      return e.id;
    case KeyForm::Prefix:
      return std::string(s.keyPrefix) + e.id;
    case KeyForm::IdRegion:
      return e.id + "_" + region;
  }
  return e.id;
}

// Entry takes the region stated in the answer, Fetch the one handed to the writer, and None leaves
// the item without a region.
std::string ItemRegion(const NamespaceDescriptor& s, const DescEntry& e,
                       const std::string& region) {
  switch (s.region) {
    case RegionFrom::Entry:
      return e.region;
    case RegionFrom::Fetch:
      return region;
    case RegionFrom::None:
      return {};
  }
  return {};
}

// "<pi-node>:role" -> role for the nodes whose id begins with "pi-" and is longer than 3.
void NodeRoles(const NamespaceDescriptor& s, const DescEntry& e, DescInfoItem& item) {
  for (const auto& node : e.nodes) {
    // Position matters: the descriptor must list the node's id as its first node field and the
    // role as its second.
    const std::string& id = NodeField(node, s.nodeFields[0].key);
    if (id.starts_with("pi-") && id.size() > 3) {
      item.Extra[id + ":role"] = NodeField(node, s.nodeFields[1].key);
    }
  }
}

}  // namespace

void Ipv6GatewayTable::Store(const std::string& id, const cache::DescInfoItem& item) {
  tools::MutexLock lock(mu_);
  items_.insert_or_assign(id, item);
}

// Hands out a copy made under the lock, so the caller's item stays valid when another task
// replaces the entry.
std::optional<cache::DescInfoItem> Ipv6GatewayTable::Load(const std::string& id) const {
  tools::MutexLock lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

Ipv6GatewayTable& ipv6GatewayTable() {
  static Ipv6GatewayTable table;
  return table;
}

bool KeepTag(std::string_view key) { return !key.starts_with("nbx:") && !key.starts_with("kxq."); }

std::string writeDescInfoByDescriptor(const DescWalk& w, const IDescinfo& record,
                                      const std::string& region) {
  const Runtime& rt = w.rt();
  const NamespaceDescriptor& s = record.spec();
  const auto& entries = record.entries();
  // Read once, so that the items, group records and tags of one answer carry the same time.
  const int64_t now = tools::UnixSeconds(*rt.clock);
  taginfo::TagTable tags;

  if (s.special == Special::LbqListener) {
    rt.log().Info("lbq_listener_list region:{} totalcnt:{}", region, entries.size());
  }
  EdgxIspMap isps;
  bool ispsOk = false;
  // One lookup serves the whole answer. The set holds each edge region once, and an answer without
  // entries causes no lookup.
  if (s.special == Special::Edgx && !entries.empty()) {
    std::set<std::string> edgeRegions;
    for (const auto& e : entries) edgeRegions.insert(Field(e, "EdgxRegionId"));
    const auto logid = fmt::format("{}:{}:{}", w.userId(), region, record.ns());
    std::tie(isps, ispsOk) = getAllEdgxIspInfo(w.carriers, w.client, logid, &edgeRegions, rt);
  }

  for (const auto& e : entries) {
    if (s.skipEmptyId && e.id.empty()) continue;
    DescInfoItem item;
    item.InstanceID = ItemKey(s, e, region);
    item.RegionID = ItemRegion(s, e, region);
    item.Desc = e.name;
    item.QueryTime = now;

    // The label is set even if the entry lacks the field; its value is then empty.
    for (const auto& x : s.extras) item.Extra[std::string(x.label)] = Field(e, x.key);
    if (s.nodeRoles) NodeRoles(s, e, item);
    switch (s.special) {
      case Special::LbqListener: {
        const auto& protocol = Field(e, "ListenerProtocol");
        const auto& port = Field(e, "ListenerPort");
        // The conditional yields a temporary string, and binding it to a const reference keeps it
        // alive until the end of this case.
        const std::string& port10 = port.empty() ? std::string("0") : port;
        // Replaces the generic key and description. Balancer "lb1" with protocol "tcp" and no port
        // gives the key "lb1_tcp_0" and, if the description is empty, the text "tcp_0".
        item.InstanceID = fmt::format("{}_{}_{}", Field(e, "LoadBalancerId"), protocol, port10);
        item.Desc = Field(e, "Description");
        if (item.Desc.empty()) item.Desc = protocol + "_" + port10;
        break;
      }
      case Special::Ipv6Address: {
        auto gw = ipv6GatewayTable().Load(Field(e, "Ipv6GatewayId"));
        item.Extra["assoGatewayName"] = gw ? gw->Desc : std::string();
        break;
      }
      case Special::Edgx: {
        // Leaves just the switch: without the lookup's data the item is still stored, but lacks
        // "city" and "isp".
        if (!ispsOk) break;
        auto it = isps.find(Field(e, "EdgxRegionId"));
        if (it != isps.end()) {
          item.Extra["city"] = it->second.City;
          item.Extra["isp"] = it->second.Isp;
        }
        break;
      }
      default:
        break;
    }

    // The group record is stored under the plain e.id, not under the item's key, which may have a
    // prefix or region added. An entry whose group is unknown keeps empty group fields.
    if (!s.rg.empty()) {
      if (auto g = w.groups.find(e.rg); g != w.groups.end()) {
        item.RMGID = g->second.ID;
        item.RMGName = g->second.DisplayName;
        cache::RMResourceItem rm;
        rm.ResourceGroupName = g->second.DisplayName;
        rm.ResourceGroupID = g->second.ID;
        rm.InstanceID = e.id;
        rm.QueryTime = now;
        metrics::gCacheUniInfoStore(w.stores.rms, e.id, std::move(rm));
      }
    }

    // Both this copy and the node items below read from item, so they must come before it is moved
    // into the cache.
    if (s.special == Special::Ipv6Gateway) ipv6GatewayTable().Store(e.id, item);
    // shardq: one more item per node, after the instance's own.
    std::vector<DescInfoItem> nodeItems;
    if (s.special == Special::FrostdbX) {
      for (const auto& node : e.nodes) {
        DescInfoItem n;
        n.InstanceID = NodeField(node, "Id");
        n.RegionID = item.RegionID;
        n.Desc = item.Desc;
        n.QueryTime = item.QueryTime;
        nodeItems.push_back(std::move(n));
      }
    }
    // Copied beforehand, since the next call moves the item that holds the key.
    const std::string key = item.InstanceID;
    metrics::gCacheUniInfoStore(w.stores.descs, key, std::move(item));
    for (auto& n : nodeItems) {
      const std::string nodeKey = n.InstanceID;
      metrics::gCacheUniInfoStore(w.stores.descs, nodeKey, std::move(n));
    }

    if (!s.tags.empty()) {
      cache::TagInfoItem t;
      for (const auto& tag : e.tags) {
        if (KeepTag(tag.TKey)) t.Tags.push_back(tag);
      }
      // An entry whose tags were all dropped gets no tag record.
      if (!t.Tags.empty()) {
        t.QueryTime = now;
        t.InstanceID = e.id;
        tags.insert_or_assign(e.id, std::move(t));
      }
    }
  }

  // Runs even if no tags were gathered, as long as the descriptor names a tag field.
  if (!s.tags.empty()) taginfo::writeTags(w.stores.tags, std::move(tags), taginfo::kTagLimit);
  return s.returnsToken ? record.nextToken() : std::string();
}

std::string writeDescInfoItem(const DescWalk& w, const std::string& region, std::string_view ns,
                              const IDescinfo* record) {
  if (record == nullptr || record->ns() != ns) {
    w.rt().log().Error("writeDescInfoItem not support:{}", ns);
    return {};
  }
  return writeDescInfoByDescriptor(w, *record, region);
}

}  // namespace obv::descinfo
