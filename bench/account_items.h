// The cached items of one instance as a typical account has them: its description, five tags
// and its resource group. Shared by the benchmarks that enrich series.
#pragma once

#include <string>

#include "metrics/cache/item_stores.h"

namespace obv::bench {

inline void StoreInstanceItems(cache::ItemStores& stores, const std::string& id, int i) {
  stores.gCacheDescInfo.Store(id, cache::DescInfoItem{.InstanceID = id,
                                                      .RegionID = "rg-central-1",
                                                      .Desc = "orders-db-" + std::to_string(i)});
  cache::TagInfoItem tags{.InstanceID = id};
  tags.Tags = {{"env", "production"},
               {"team", "payments"},
               {"app.name", "orders"},
               {"cost-center", "cc-" + std::to_string(i % 17)},
               {"owner", "alice@example.com"}};
  stores.gCacheTagInfo.Store(id, std::move(tags));
  stores.gCacheRMInfo.Store(id, cache::RMResourceItem{.ResourceGroupName = "shop-prod",
                                                      .ResourceGroupID = "rg-aek2abcdefghijk",
                                                      .InstanceID = id});
}

}  // namespace obv::bench
