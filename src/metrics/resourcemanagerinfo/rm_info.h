// Resource groups of an account: the group table ("ListResourceGroups") and, for the
// namespaces whose resources no describe call covers, one RMResourceItem per resource
// ("ListResources") in the refresher's store. The group table is also used by the tag
// refresh and the description writers.
// Every function may run in parallel with others on the same store; a client may be shared by
// the tasks of one refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/cache/cache_items.h"
#include "metrics/cache/info_store.h"
#include "metrics/metrics_loader/refresh_env.h"
#include "sdk/sdk.h"
#include "utils/config/obv_conf.h"
#include "utils/global_vars/runtime.h"
#include "utils/namespace/catalogue.h"

namespace obv::resourcemanagerinfo {

// One resource group.
struct RMResourceGroupItem {
  std::string ID;           // JSON "Id"
  std::string DisplayName;  // JSON "DisplayName"
};

// Group id -> group; a later entry with the same id replaces an earlier one. Read-only once
// built, so any number of tasks may read it.
using RMGroupTable = std::unordered_map<std::string, RMResourceGroupItem>;

// Service code and resource type that "ListResources" takes for a namespace.
using RMListing = nmsp::ResourceListing;
// The listing of a namespace, or nullptr when its resources are not listed here.
const RMListing* RMListingOf(std::string_view ns);

inline constexpr std::chrono::minutes kRMInfoInterval{60};

// Pages of `total` entries at `pageSize` per page, rounded up; a page size of 0 or less counts
// pages of `requested` entries (the size that was asked for).
int64_t PageCount(int64_t total, int64_t pageSize, int64_t requested);

struct RMGroupPage {
  int64_t pages = -1;  // total page count; -1 after three failed attempts
  std::vector<RMResourceGroupItem> groups;
};

// One page ("1", "2", ...) of the account's groups; up to 3 attempts, 500 ms after throttling.
RMGroupPage fetchRMGroupInfo(sdk::Client& client, const std::string& pageNumber, const Runtime& rt);
// Every group of the account; empty when the first page fails or holds none.
RMGroupTable fetchRMGroupInfoWrapper(sdk::Client& client, const Runtime& rt);

// One page of resources of a service and type, stored as RMResourceItem; returns the total
// page count or -1 after two failed attempts.
int64_t fetchRMResourceInfo(const metrics::RefreshEnv& env,
                            cache::InfoStore<cache::RMResourceItem>& rms, sdk::Client& client,
                            const std::string& pageNumber, const RMGroupTable& groups,
                            const std::string& service, const std::string& resourceType,
                            bool filter);
// Every page of the product's listing (nothing for a namespace without one).
void fetchRMResourceInfoWrapper(const metrics::RefreshEnv& env,
                                cache::InfoStore<cache::RMResourceItem>& rms, sdk::Client& client,
                                const config::ObvProduct& product, const RMGroupTable& groups);

// One full refresh of a product with a client of its own.
void fetchRMInfoWrapper(const metrics::RefreshEnv& env,
                        cache::InfoStore<cache::RMResourceItem>& rms,
                        const config::ObvProduct& product);

// The refresher: products of the listing table, every 60 minutes per namespace.
void FetchRMInfo(const metrics::RefreshEnv& env, cache::InfoStore<cache::RMResourceItem>& rms,
                 const config::ObvProduct& product);

}  // namespace obv::resourcemanagerinfo
