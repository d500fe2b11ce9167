#include "metrics/collector/cache_pruner.h"

#include <gtest/gtest.h>

#include <string>

namespace obv::metrics {
namespace {

// A pass over both maps is spread over several steps, each pruning a part of them; together
// they forget everything due and nothing else.
TEST(CachePruner, AWholePassForgetsWhatIsDueAPartAtATime) {
  metrics_sender::DuplicateFilter filter;
  cache::ItemStores stores;
  constexpr int kSeries = 2000;
  const int64_t now = 1700000000;
  for (int i = 0; i < kSeries; ++i) {
    const std::string id = "i-" + std::to_string(i);
    const int64_t last = i % 2 == 0 ? now - 7201 : now - 7200;  // every other one is due
    filter.Store(tools::TextDigest::Of(id), {last, 7200});
    if (i % 2 == 0) stores.gCacheTagInfo.Store(id, cache::TagInfoItem{.InstanceID = id});
    auto e = std::make_shared<cache::SeriesEnrichment>();
    e->tags = stores.gCacheTagInfo.Load(id);  // odd ones: nothing stored, so departed
    stores.gCacheSeriesEnrichment.Store(tools::TextDigest::Of(id), std::move(e));
  }

  CachePruner pruner(filter, stores);
  CachePruner::Forgotten total;
  for (size_t step = 0; step < CachePruner::kShards / CachePruner::kShardsPerStep; ++step) {
    const auto f = pruner.Step(now);
    EXPECT_LT(f.series, kSeries / 2u);
    EXPECT_LT(f.enrichment, kSeries / 2u);
    total.series += f.series;
    total.enrichment += f.enrichment;
  }
  EXPECT_EQ(total.series, kSeries / 2u);
  EXPECT_EQ(total.enrichment, kSeries / 2u);
  EXPECT_EQ(filter.Size(), kSeries / 2u);
  EXPECT_EQ(stores.gCacheSeriesEnrichment.Size(), kSeries / 2u);
  EXPECT_EQ(pruner.Step(now).series, 0u);  // the next pass starts again and finds nothing due
}

}  // namespace
}  // namespace obv::metrics
