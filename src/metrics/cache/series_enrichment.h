// SeriesEnrichment: what the cached items of one resource add to each series of it in one
// namespace (its tags, the configured data tags, its description and its resource group, merged
// into one sorted run in remote-write form, later sources winning as formatting sets them),
// with the items it was made from. Kept per namespace and resource, so that a series reads one
// entry instead of three items and their labels. Immutable apart from `generation`, the sum
// of the item stores' generations at which the entry was last known to match them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "metrics/cache/cache_items.h"
#include "utils/metrics_writer/write_request.h"

namespace obv::cache {

struct SeriesEnrichment {
  mutable std::atomic<uint64_t> generation{0};
  std::shared_ptr<const TagInfoItem> tags;
  std::shared_ptr<const DescInfoItem> desc;
  std::shared_ptr<const RMResourceItem> rm;
  metrics_writer::LabelRun run;
};

}  // namespace obv::cache
