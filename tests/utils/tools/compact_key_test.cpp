#include "utils/tools/compact_key.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace obv::tools {
namespace {

// Inline and heap texts on both sides of the limit keep their text through every copy and move.
TEST(CompactKey, KeepsItsTextAcrossCopiesAndMoves) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, CompactKey::kInline, CompactKey::kInline + 1,
                   size_t{200}}) {
    const std::string text(n, 'k');
    CompactKey a(text);
    EXPECT_EQ(a.view(), text) << n;
    CompactKey copy(a);
    CompactKey moved(std::move(a));
    EXPECT_EQ(copy.view(), text) << n;
    EXPECT_EQ(moved.view(), text) << n;
    EXPECT_TRUE(a.view().empty()) << n;  // NOLINT: a moved-from key is empty

    // Assignments between an inline and a heap key, both ways.
    CompactKey small("s");
    CompactKey large(std::string(100, 'x'));
    small = copy;
    large = std::move(moved);
    EXPECT_EQ(small.view(), text) << n;
    EXPECT_EQ(large.view(), text) << n;
    small = small;  // NOLINT: self-assignment keeps the text
    EXPECT_EQ(small.view(), text) << n;
    EXPECT_TRUE(small == std::string_view(text)) << n;
    EXPECT_FALSE(small == std::string_view(text + "!")) << n;
  }
}

}  // namespace
}  // namespace obv::tools
