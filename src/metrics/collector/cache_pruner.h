// Keeps what a collector remembers per series bounded while its account's resources come and
// go: each step forgets, a few shards at a time, the duplicate-filter entries of series silent
// for longer than their keep and the series enrichment of resources that left the stores.
// Stepped by one task (the metadata loop) while the pull tasks keep using both maps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "metrics/cache/item_stores.h"
#include "metrics/metrics_sender/write_metrics.h"

namespace obv::metrics {

class CachePruner {
 public:
  // Shards of each map pruned per step: a whole pass takes kShards / kShardsPerStep steps.
  static constexpr size_t kShards = metrics_sender::DuplicateFilter::kShards;
  static constexpr size_t kShardsPerStep = 8;

  struct Forgotten {
    size_t series = 0;
    size_t enrichment = 0;
  };

  // Both outlive the pruner.
  CachePruner(metrics_sender::DuplicateFilter& filter, const cache::ItemStores& stores)
      : filter_(filter), stores_(stores) {}

  // Prunes the next kShardsPerStep shards of each map; now is Unix seconds.
  Forgotten Step(int64_t now);

 private:
  metrics_sender::DuplicateFilter& filter_;
  const cache::ItemStores& stores_;
  size_t next_ = 0;
};

}  // namespace obv::metrics
