// The description writers: turn one decoded describe answer into DescInfoItem entries of the
// cache, with their resource-group records and tags. One generic writer follows the answer's
// descriptor (descriptors.h); the behaviours named by its `special` field are the only code of
// their own. Writers run in many region and page tasks at once; each call owns its items, the
// cache and writeTags take concurrent calls, the IPv6 gateway table has its own lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "metrics/cache/cache_items.h"
#include "metrics/descinfo/desc_record.h"
#include "metrics/descinfo/desc_walk.h"
#include "utils/tools/mutex.h"

namespace obv::descinfo {

// Process-wide table of IPv6 gateways (gateway id -> its item); filled by the gateway writer,
// read by the address writer, never cleared. Safe from any task.
class Ipv6GatewayTable {
 public:
  void Store(const std::string& id, const cache::DescInfoItem& item);
  std::optional<cache::DescInfoItem> Load(const std::string& id) const;

 private:
  mutable tools::Mutex mu_;
  std::unordered_map<std::string, cache::DescInfoItem> items_ ABSL_GUARDED_BY(mu_);
};
Ipv6GatewayTable& ipv6GatewayTable();

// Hands the record to the namespace's writer; returns the next-page token of the token-paged
// namespaces, else the empty text. A namespace without writer (or no record) logs
// "writeDescInfoItem not support:<ns>".
std::string writeDescInfoItem(const DescWalk& w, const std::string& region, std::string_view ns,
                              const IDescinfo* record);

// The writer of every namespace: stores one item per entry of the record.
std::string writeDescInfoByDescriptor(const DescWalk& w, const IDescinfo& record,
                                      const std::string& region);

// True when a tag key is kept ("nbx:" and "kxq." prefixes are dropped).
bool KeepTag(std::string_view key);

}  // namespace obv::descinfo
