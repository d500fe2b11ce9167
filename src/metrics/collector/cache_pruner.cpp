/*
 * Prunes the duplicate filter and the series enrichment in lockstep: one shard cursor, kept
 * between calls and wrapping at the end, serves both maps, so they must have equal shard counts.
 */
#include "metrics/collector/cache_pruner.h"

#include <type_traits>

namespace obv::metrics {

static_assert(std::remove_cvref_t<decltype(cache::ItemStores::gCacheSeriesEnrichment)>::kShards ==
              CachePruner::kShards);
// Without a remainder, a pass starts again at shard 0.
static_assert(CachePruner::kShards % CachePruner::kShardsPerStep == 0);

CachePruner::Forgotten CachePruner::Step(int64_t now) {
  Forgotten out;
  for (size_t i = 0; i < kShardsPerStep; ++i, next_ = (next_ + 1) % kShards) {
    out.series += metrics_sender::ForgetSilentSeries(filter_, next_, now);
    out.enrichment += cache::ForgetDepartedEnrichment(stores_, next_);
  }
  return out;
}

}  // namespace obv::metrics
