#include "metrics/cache/item_memo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "metrics/cache/cache_items.h"

namespace obv::cache {
namespace {

TEST(ItemMemo, BuiltOnceAndNotCopiedWithTheItem) {
  TagInfoItem item{.InstanceID = "i-1", .Tags = {{"env", "prod"}}};
  int builds = 0;
  const auto build = [&] {
    ++builds;
    return item.Tags.size();
  };
  EXPECT_EQ(item.memo.Get<size_t>(build), 1u);
  EXPECT_EQ(item.memo.Get<size_t>(build), 1u);
  EXPECT_EQ(builds, 1);

  // A copy may be changed before it is stored: it derives its own memo.
  TagInfoItem copy = item;
  copy.Tags.push_back({"team", "pay"});
  EXPECT_EQ(copy.memo.Get<size_t>([&] { return copy.Tags.size(); }), 2u);
  item = copy;
  EXPECT_EQ(item.memo.Get<size_t>([&] { return item.Tags.size() * 10; }), 20u);
}

TEST(ItemMemo, ConcurrentFirstUsesAgreeOnOneValue) {
  for (int round = 0; round < 20; ++round) {
    const ItemMemo memo;
    std::atomic<int> next{0};
    std::vector<const int*> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] { seen[t] = &memo.Get<int>([&] { return next++; }); });
    }
    for (auto& th : threads) th.join();
    for (const int* v : seen) EXPECT_EQ(v, seen[0]);
  }
}

}  // namespace
}  // namespace obv::cache
