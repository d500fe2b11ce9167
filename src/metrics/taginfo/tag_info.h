// Resource tags: the per-region tag walk of a product (regions from the tag service, pages by
// next token) that stores one TagInfoItem per resource, system tags that carry resource groups,
// and writeTags, which every writer of tags (also the description writers) stores through.
// Every function may run in parallel with others on the same run context.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "metrics/cache/cache_items.h"
#include "metrics/metrics_loader/metric_context.h"
#include "metrics/resourcemanagerinfo/rm_info.h"
#include "sdk/sdk.h"
#include "utils/config/obv_conf.h"
#include "utils/global_vars/global_vars.h"
#include "utils/http/transport.h"
#include "utils/tools/error.h"

namespace obv::taginfo {

// Resource id -> its tags.
using TagTable = std::unordered_map<std::string, cache::TagInfoItem>;

inline constexpr size_t kTagLimit = 100;
// Stores every item of the table as "TagInfoItem" under its resource id (the table key),
// replacing earlier items. An item with more than `limit` tags keeps the `limit` tags whose
// keys sort first (ascending bytes; equal keys in list order), in the order they had.
void writeTags(metrics::MetricContext& mc, TagTable table, size_t limit, const AppContext& app);

}  // namespace obv::taginfo
