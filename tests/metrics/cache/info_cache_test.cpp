#include "metrics/cache/info_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "metrics/cache/item_stores.h"
#include "support/test_app.h"

namespace obv::metrics {
namespace {

using cache::DescInfoItem;
using cache::HostInfoItem;
using cache::TagInfoItem;

TEST(InfoCache, StoreReplacesAndEarlierSnapshotKeepsItsContent) {
  testing::TestApp t;
  cache::ItemStores stores;
  cache::UpdateRecord updates;
  EXPECT_EQ(gCacheUniInfoLoad(stores.gCacheDescInfo, "i-1"), nullptr);

  EXPECT_FALSE(gCacheUniInfoStore(stores.gCacheDescInfo, "i-1",
                                  DescInfoItem{.InstanceID = "i-1", .Desc = "old"}));
  auto before = gCacheUniInfoLoad(stores.gCacheDescInfo, "i-1");
  ASSERT_NE(before, nullptr);

  // Update the way refreshers do: load, copy, change, store.
  DescInfoItem changed = *before;
  changed.Desc = "new";
  gCacheUniInfoStore(stores.gCacheDescInfo, "i-1", std::move(changed));

  EXPECT_EQ(before->Desc, "old");
  EXPECT_EQ(gCacheUniInfoLoad(stores.gCacheDescInfo, "i-1")->Desc, "new");
  // Kinds are separate stores: the same key of another kind finds nothing.
  EXPECT_EQ(gCacheUniInfoLoad(stores.gCacheHostInfo, "i-1"), nullptr);
}

TEST(InfoCache, BatchLoadKeepsOnlyFoundKeys) {
  testing::TestApp t;
  cache::ItemStores stores;
  cache::UpdateRecord updates;
  EXPECT_FALSE(CacheUnivInfoLoadBatch(stores.gCacheHostInfo, {}).has_value());

  gCacheUniInfoStore(stores.gCacheHostInfo, "host-2",
                     HostInfoItem{.InstanceID = "host-2", .HostName = "b"});
  auto got = CacheUnivInfoLoadBatch(stores.gCacheHostInfo, {"host-1", "host-2", "host-3"});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at("host-2")->HostName, "b");
}

TEST(InfoCache, UpdateFlagFollowsTheInterval) {
  testing::TestApp t;
  cache::ItemStores stores;
  cache::UpdateRecord updates;
  const std::string key = "1234:taginfo_updatekey:nbx_vmk_dashboard";
  t.clock().Advance(std::chrono::seconds(1000) - t.clock().Now().time_since_epoch());

  // No record yet: due.
  auto first = checkLocalUpdateFlag(updates, key, std::chrono::minutes(20), t.app());
  EXPECT_TRUE(first.flag);
  EXPECT_EQ(first.now, 1000);
  EXPECT_TRUE(t.Logged("INFO checkLocalUpdateFlag key[" + key + "], querytime[1000], flag[true]"));
  setLocalUpdateFlag(updates, key, first.now);

  struct Case {
    int64_t at;
    bool flag;
  };
  for (const Case c : {Case{1001, false}, Case{2199, false}, Case{2200, true}, Case{5000, true}}) {
    t.clock().Advance(std::chrono::seconds(c.at) - t.clock().Now().time_since_epoch());
    auto got = checkLocalUpdateFlag(updates, key, std::chrono::minutes(20), t.app());
    EXPECT_EQ(got.flag, c.flag) << "at " << c.at;
    EXPECT_EQ(got.now, c.at);
  }
  // The check itself never records; other keys are independent.
  EXPECT_TRUE(checkLocalUpdateFlag(updates, key + "x", std::chrono::minutes(20), t.app()).flag);
  // The interval counts in whole seconds.
  t.clock().Advance(std::chrono::seconds(1010) - t.clock().Now().time_since_epoch());
  EXPECT_TRUE(checkLocalUpdateFlag(updates, key, std::chrono::milliseconds(10999), t.app()).flag);
}

TEST(InfoCache, ReadersNeverSeeHalfWrittenItems) {
  testing::TestApp t;
  cache::ItemStores stores;
  cache::UpdateRecord updates;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      const std::string v = std::to_string(i);
      gCacheUniInfoStore(stores.gCacheTagInfo, "res-1",
                         TagInfoItem{.QueryTime = i, .InstanceID = v, .Tags = {{"k", v}}});
    }
    done = true;
  });
  std::thread reader([&] {
    while (!done) {
      auto item = gCacheUniInfoLoad(stores.gCacheTagInfo, "res-1");
      if (item && (item->Tags.size() != 1 || item->Tags[0].TVal != item->InstanceID ||
                   std::to_string(item->QueryTime) != item->InstanceID)) {
        ++torn;
      }
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(gCacheUniInfoLoad(stores.gCacheTagInfo, "res-1")->InstanceID, "1999");
}

}  // namespace
}  // namespace obv::metrics
