/*
 * Checks the building blocks for labels: a set ordered by name, an arena that stores text, and the
 * UTF-8 check and repair. The bulk operations of LabelSet are tested against a reference set
 * filled by single Set calls, so Set defines what Merge and Assign must produce. The first test
 * pins Set itself, and the others rest on it.
 */
#include "utils/metrics_writer/series.h"

#include <gtest/gtest.h>

#include "utils/metrics_writer/utf8.h"

namespace obv::metrics_writer {
namespace {

TEST(LabelSet, KeepsNamesUniqueAndSortedByByte) {
  LabelSet s;
  // "b" is set twice and the later value "5" must win without adding a second entry.
  for (auto [k, v] : {std::pair<std::string_view, std::string_view>{"b", "1"},
                      {"a", "2"},
                      {"_x", "3"},
                      {"B", "4"},
                      {"b", "5"},
                      {"\xC3\xA9", "6"}}) {
    s.Set(k, v);
  }
  std::vector<std::string> names;
  for (const auto& l : s) names.emplace_back(l.name);
  // Bytes compare as unsigned: "B" (0x42), "_" (0x5F), "a" (0x61), then 0xC3. With signed
  // comparison the last name would move to the front.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_x", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(*s.Find("b"), "5");
  EXPECT_EQ(s.Find("c"), nullptr);
  EXPECT_TRUE(s.Erase("a"));
  EXPECT_FALSE(s.Erase("a"));
  EXPECT_EQ(s.size(), 4u);
}

TEST(LabelSet, MergeIsSettingEachLabelOfTheRun) {
  using Names = std::vector<std::string_view>;
  const Names base = {"a", "c", "e", "tag_x", "z"};
  // Runs inside one gap, across labels, equal to labels, before, after and around them.
  const Names runs[] = {{"b"},
                        {"d", "da"},
                        {"tag_a", "tag_b", "tag_c"},
                        {"b", "d"},
                        {"a", "c"},
                        {"0", "A"},
                        {"zz", "zzz"},
                        {"c"},
                        {"_", "z"},
                        {"a", "zz"},
                        {"B", "b", "tag_x", "zzz"},
                        {"0", "a", "b", "c", "d", "e", "f", "z", "zz"},
                        {"b", "c", "tag_a", "z"},
                        {}};
  for (const Names& run : runs) {
    LabelSet merged, reference;
    for (auto n : base) merged.Set(n, "old"), reference.Set(n, "old");
    // Building the run through a LabelSet gives Merge what it gets elsewhere, labels sorted by
    // name without duplicates.
    LabelSet r;
    for (auto n : run) r.Set(n, "new");
    merged.Merge(r.labels());
    for (const Label& l : r) reference.Set(l.name, l.value);
    EXPECT_EQ(merged.ToMap(), reference.ToMap());
    // The maps compare names and values; the vectors also compare the order in which the sets
    // iterate.
    std::vector<Label> a(merged.begin(), merged.end()), b(reference.begin(), reference.end());
    EXPECT_EQ(a, b);  // same order too
  }
}

TEST(LabelSet, AssignIsSettingEachLabelInOrder) {
  using Given = std::vector<std::pair<std::string_view, std::string_view>>;
  // Empty, unsorted, with repeated names, and in descending order with an empty name. In the third
  // case the last value wins: a=4, b=3, c=5.
  const Given cases[] = {{},
                         {{"userId", "1"}, {"instanceId", "i"}, {"role", "r"}},
                         {{"b", "1"}, {"a", "2"}, {"b", "3"}, {"a", "4"}, {"c", "5"}},
                         {{"z", "1"}, {"y", "2"}, {"x", "3"}, {"x", "4"}, {"Z", "5"}, {"", "6"}}};
  for (const Given& given : cases) {
    LabelSet assigned, reference;
    // Assign replaces the contents, so this label must be gone afterwards even when the given list
    // is empty.
    assigned.Set("stale", "x");
    std::vector<Label> in_order;
    for (const auto& [n, v] : given) in_order.push_back({n, v}), reference.Set(n, v);
    assigned.Assign(in_order);
    std::vector<Label> a(assigned.begin(), assigned.end()), b(reference.begin(), reference.end());
    EXPECT_EQ(a, b);
  }
}

TEST(StringArena, ViewsSurviveGrowthAndMoves) {
  StringArena arena;
  std::vector<std::string_view> views;
  // The number's string dies at the end of the statement, so Concat has to copy it. The 5000 keys
  // take about 39 kB, enough to make a small arena grow while the earlier views are still held.
  for (int i = 0; i < 5000; ++i) views.push_back(arena.Concat({"key-", std::to_string(i)}));
  const std::string big(20000, 'x');
  const auto big_view = arena.Save(big);
  // Moving the arena must hand over its storage without relocating the text, as the views point
  // into it.
  StringArena moved = std::move(arena);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(views[i], "key-" + std::to_string(i));
  EXPECT_EQ(big_view, big);
  EXPECT_TRUE(moved.Save("").empty());
}

TEST(Utf8, ValidityAndRepair) {
  // Each pair is the input and its repaired form, with U+FFFD (EF BF BD) for broken bytes. Some
  // literals are split because "b" is a hex digit and would otherwise be read as part of the \x
  // escape.
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"a\xFF\xFE\xFD"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                           // one replacement per run
      {"\xC3", "\xEF\xBF\xBD"},                        // cut sequence
      {"\xE0\x80\x80", "\xEF\xBF\xBD"},                // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},                // surrogate
      {"\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},  // 4-byte sequence
      {std::string("long ascii text beyond eight bytes \x80"),
       "long ascii text beyond eight bytes \xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) {
    // A text is valid exactly when repair leaves it unchanged, and repaired text must itself pass
    // the check.
    EXPECT_EQ(ValidUtf8(in), in == want) << in;
    EXPECT_EQ(RepairUtf8(in), want) << in;
    EXPECT_TRUE(ValidUtf8(RepairUtf8(in)));
  }
}

}  // namespace
}  // namespace obv::metrics_writer
