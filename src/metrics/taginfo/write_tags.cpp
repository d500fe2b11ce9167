/*
 * Trims each resource's tag list to the limit and moves it into the store under its resource id,
 * using up the table it was handed.
 */
#include <algorithm>
#include <numeric>
#include <vector>

#include "metrics/cache/info_cache.h"
#include "metrics/taginfo/tag_info.h"

namespace obv::taginfo {
namespace {

// The tags whose keys are among the first `limit` sorted keys, in their list order.
std::vector<cache::TagItem> Reduce(std::vector<cache::TagItem> tags, size_t limit) {
  std::vector<size_t> order(tags.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Sorting indices leaves the tags in place: keys c, a, b with limit 2 give order 1, 2, 0, so a
  // and b are kept.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return tags[a].TKey < tags[b].TKey; });
  std::vector<bool> keep(tags.size(), false);
  // Needs limit <= tags.size(), which the caller's size check ensures.
  for (size_t i = 0; i < limit; ++i) keep[order[i]] = true;
  std::vector<cache::TagItem> out;
  out.reserve(limit);
  for (size_t i = 0; i < tags.size(); ++i) {
    if (keep[i]) out.push_back(std::move(tags[i]));
  }
  return out;
}

}  // namespace

void writeTags(cache::InfoStore<cache::TagInfoItem>& tags, TagTable table, size_t limit) {
  for (auto& [id, item] : table) {
    if (item.Tags.size() > limit) item.Tags = Reduce(std::move(item.Tags), limit);
    metrics::gCacheUniInfoStore(tags, id, std::move(item));
  }
}

}  // namespace obv::taginfo
