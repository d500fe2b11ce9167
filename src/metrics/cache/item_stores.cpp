#include "metrics/cache/item_stores.h"

#include <algorithm>
#include <vector>

namespace obv::cache {
namespace {

template <typename T>
bool Stored(const InfoStore<T>& store, const std::shared_ptr<const T>& item) {
  return item && store.Load(item->GetInstanceID()) != nullptr;
}

bool ResourceStored(const ItemStores& stores, const SeriesEnrichment& e) {
  return Stored(stores.gCacheTagInfo, e.tags) || Stored(stores.gCacheDescInfo, e.desc) ||
         Stored(stores.gCacheRMInfo, e.rm);
}

}  // namespace

size_t ForgetDepartedEnrichment(const ItemStores& stores, size_t shard) {
  using Ptr = std::shared_ptr<const SeriesEnrichment>;
  auto& cache = stores.gCacheSeriesEnrichment;
  // Copies of the entries keep them alive while the stores are read without the shard's lock.
  std::vector<Ptr> entries;
  cache.RangeShard(shard, [&](const tools::TextDigest&, const Ptr& e) { entries.push_back(e); });
  std::vector<const SeriesEnrichment*> departed;
  for (const Ptr& e : entries) {
    if (!ResourceStored(stores, *e)) departed.push_back(e.get());
  }
  if (departed.empty()) return 0;
  std::ranges::sort(departed);
  // An entry made anew meanwhile is another object and stays.
  return cache.EraseIfInShard(shard, [&](const tools::TextDigest&, const Ptr& e) {
    return std::ranges::binary_search(departed, e.get());
  });
}

}  // namespace obv::cache
