// Resource tags: the per-region tag walk of a product (regions from the tag service, pages by
// next token) that stores one TagInfoItem per resource, system tags that carry resource groups,
// and writeTags, which every writer of tags (also the description writers) stores through.
// Every function may run in parallel with others on the same stores.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/cache/cache_items.h"
#include "metrics/cache/info_store.h"
#include "metrics/metrics_loader/refresh_env.h"
#include "metrics/resourcemanagerinfo/rm_info.h"
#include "sdk/sdk.h"
#include "utils/config/obv_conf.h"
#include "utils/global_vars/runtime.h"
#include "utils/tools/error.h"
#include "utils/tools/paged_answer.h"

namespace obv::taginfo {

// Resource id -> its tags.
using TagTable = std::unordered_map<std::string, cache::TagInfoItem>;

inline constexpr size_t kTagLimit = 100;
inline constexpr std::chrono::minutes kTagInfoInterval{20};
// The system tag that names a resource's group.
inline constexpr std::string_view kRMGroupTagKey = "nbx:rm:rgId";

// The tag service's answers: the tagged resources of one page ("TagResources", with the next
// page's token) and the service's regions ("DescribeRegions").
struct TagResourceItem {
  std::string Category, Key, Value;
};
struct TagResource {
  std::string ResourceARN;
  std::vector<TagResourceItem> Tags;
};
struct TagRegion {
  std::string id, endpoint, localName;
};
Result<tools::ListAnswer<TagResource>> DecodeTagResources(std::string_view body);
Result<tools::ListAnswer<TagRegion>> DecodeTagRegions(std::string_view body);

// Namespaces whose tag query asks for every category and whose system tags carry the
// resources' groups.
bool IsSystemTagNamespace(std::string_view ns);

// Deployment settings (profile): regions never queried ("tag_skip_regions"), the finance-zone
// region skipped with a log line ("tag_finance_skip_region"), and per namespace the regions
// skipped with a log line ("tag_skip_regions:<namespace>").
inline constexpr const char* kTagSkipRegions = "tag_skip_regions";
inline constexpr const char* kTagFinanceSkipRegion = "tag_finance_skip_region";
inline constexpr const char* kTagSkipRegionsByNamespacePrefix = "tag_skip_regions:";

// The resource id of a tagged resource: the last "/" segment of its ARN ("bvs_bucket_" + it
// for buckets).
std::string TagResourceId(std::string_view arn, std::string_view ns);

// The product as "%v" prints it: {namespace resource_type [metric groups] [tagfilter] period}.
std::string FormatProduct(const config::ObvProduct& product);

// Region id -> endpoint host of the tag service ("DescribeRegions").
std::pair<std::map<std::string, std::string>, Status> fetchTagRegionInfo(sdk::Client& client,
                                                                         const Runtime& rt);

// The tags of the product's resources in one region, all pages; stored with writeTags only
// when every page was read. With a non-empty group table, system group tags of the special
// namespaces are stored as RMResourceItem.
Status fetchTagInfoInner(const metrics::RefreshEnv& env, cache::InfoStore<cache::TagInfoItem>& tags,
                         cache::InfoStore<cache::RMResourceItem>& rms, const std::string& region,
                         const std::string& endpoint,
                         const resourcemanagerinfo::RMGroupTable& groups, sdk::Client& client,
                         const config::ObvProduct& product);

// One full tag refresh of a product with a client of its own.
void fetchTagInfoWrapper(const metrics::RefreshEnv& env, cache::InfoStore<cache::TagInfoItem>& tags,
                         cache::InfoStore<cache::RMResourceItem>& rms,
                         const config::ObvProduct& product);

// The refresher: products with a resource type, every 20 minutes per namespace.
void FetchTagInfo(const metrics::RefreshEnv& env, cache::InfoStore<cache::TagInfoItem>& tags,
                  cache::InfoStore<cache::RMResourceItem>& rms, const config::ObvProduct& product);

// Stores every item of the table as "TagInfoItem" under its resource id (the table key),
// replacing earlier items. An item with more than `limit` tags keeps the `limit` tags whose
// keys sort first (ascending bytes; equal keys in list order), in the order they had.
void writeTags(cache::InfoStore<cache::TagInfoItem>& tags, TagTable table, size_t limit);

}  // namespace obv::taginfo
