// The enrichment cache of one collector: the item store of every kind, and the series
// enrichment made from the tag, description and resource-group stores. Refreshers write the
// stores; formatting reads them and fills the enrichment. Every member is safe for concurrent
// use; the enrichment cache is pruned shard by shard as resources leave the stores.
#pragma once

#include <cstddef>
#include <memory>

#include "metrics/cache/cache_items.h"
#include "metrics/cache/info_store.h"
#include "metrics/cache/series_enrichment.h"
#include "utils/tools/sharded_map.h"

namespace obv::cache {

struct ItemStores {
  InfoStore<HostInfoItem> gCacheHostInfo;
  InfoStore<TagInfoItem> gCacheTagInfo;
  InfoStore<DescInfoItem> gCacheDescInfo;
  InfoStore<RMResourceItem> gCacheRMInfo;
  InfoStore<NetworkmonitorTaskItem> gCacheNetworkmonitorTaskinfo;
  InfoStore<DetectInfoItem> gCacheDetctInfo;
  // Series enrichment per namespace and resource (digest of the instance id and description key
  // seeded by the namespace and the tag naming); a cache of what the stores above hold, filled
  // while formatting.
  mutable tools::ShardedMap<tools::TextDigest, std::shared_ptr<const SeriesEnrichment>>
      gCacheSeriesEnrichment;
};

// Forgets the series enrichment of one shard of the cache (0 <= shard < its kShards) whose
// resource left the stores: none of the tags, description and resource group it was made from
// is stored under its key any more (an entry made from none of them counts as such: it is made
// again when its resource is next seen). The shard is locked twice, briefly, never while the
// stores are read. Returns how many entries went.
size_t ForgetDepartedEnrichment(const ItemStores& stores, size_t shard);

}  // namespace obv::cache
