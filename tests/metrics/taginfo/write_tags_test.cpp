#include <gtest/gtest.h>

#include <algorithm>

#include "metrics/cache/info_cache.h"
#include "metrics/taginfo/tag_info.h"

namespace obv::taginfo {
namespace {

std::vector<std::string> Keys(const cache::TagInfoItem& item) {
  std::vector<std::string> out;
  for (const auto& t : item.Tags) out.push_back(t.TKey);
  return out;
}

TEST(WriteTags, KeepsTheTagsWhoseKeysSortFirstInTheirOrder) {
  cache::InfoStore<cache::TagInfoItem> tags;
  // 150 tags, keys k149 ... k000 (descending), values v<n>.
  cache::TagInfoItem big{1700000000, "i-big", {}};
  for (int i = 149; i >= 0; --i)
    big.Tags.push_back({fmt::format("k{:03}", i), fmt::format("v{}", i)});
  cache::TagInfoItem exact{1700000000, "i-exact", {}};
  for (int i = 0; i < 100; ++i) exact.Tags.push_back({fmt::format("z{:03}", 99 - i), "x"});
  TagTable table{{"i-big", big}, {"i-exact", exact}, {"i-none", {5, "i-none", {}}}};

  writeTags(tags, table, 100);

  auto got = metrics::gCacheUniInfoLoad(tags, "i-big");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Tags.size(), 100u);
  // k099 ... k000 in the order they had (descending), values kept with their keys.
  EXPECT_EQ(got->Tags.front().TKey, "k099");
  EXPECT_EQ(got->Tags.front().TVal, "v99");
  EXPECT_EQ(got->Tags.back().TKey, "k000");
  EXPECT_EQ(got->QueryTime, 1700000000);
  EXPECT_EQ(got->InstanceID, "i-big");

  auto same = metrics::gCacheUniInfoLoad(tags, "i-exact");
  ASSERT_TRUE(same);
  EXPECT_EQ(Keys(*same), Keys(exact));
  auto none = metrics::gCacheUniInfoLoad(tags, "i-none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Tags.empty());
}

TEST(WriteTags, EqualKeysAtTheCutStillKeepExactlyTheLimit) {
  cache::InfoStore<cache::TagInfoItem> tags;
  cache::TagInfoItem item{1, "r", {{"b", "1"}, {"a", "2"}, {"b", "3"}, {"c", "4"}}};
  writeTags(tags, {{"r", item}}, 2);
  auto got = metrics::gCacheUniInfoLoad(tags, "r");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Tags.size(), 2u);
  EXPECT_EQ(got->Tags[0].TVal, "1");  // the first "b"
  EXPECT_EQ(got->Tags[1].TVal, "2");  // "a"
}

TEST(WriteTags, ReplacesEarlierItemsAndStoresUnderTheTableKey) {
  cache::InfoStore<cache::TagInfoItem> tags;
  writeTags(tags, {{"bvs_bucket_b1", {1, "bvs_bucket_b1", {{"env", "old"}}}}}, 100);
  auto before = metrics::gCacheUniInfoLoad(tags, "bvs_bucket_b1");
  writeTags(tags, {{"bvs_bucket_b1", {2, "bvs_bucket_b1", {{"env", "new"}}}}}, 100);
  auto after = metrics::gCacheUniInfoLoad(tags, "bvs_bucket_b1");
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->Tags[0].TVal, "old");  // a reader's copy does not change
  EXPECT_EQ(after->Tags[0].TVal, "new");
  EXPECT_EQ(after->QueryTime, 2);
}

}  // namespace
}  // namespace obv::taginfo
