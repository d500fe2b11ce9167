#include "utils/tools/split.h"

#include <gtest/gtest.h>

#include <string>

namespace obv::tools {
namespace {

TEST(Split, EveryPartBetweenSeparatorsEmptyOnesIncluded) {
  using Parts = std::vector<std::string_view>;
  const struct {
    std::string_view text;
    Parts want;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b,c", {"a", "b", "c"}},
      {",", {"", ""}},
      {",a,,b,", {"", "a", "", "b", ""}},
      {"nbx_qdb_dashboard", {"nbx_qdb_dashboard"}},  // another separator is text
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.text, ','), c.want) << c.text;
  EXPECT_EQ(Split("nbx_qdb_dashboard", '_'), (Parts{"nbx", "qdb", "dashboard"}));
}

TEST(Split, PartsAreViewsIntoTheText) {
  const std::string text = "id,city,isp";
  const auto parts = Split(text, ',');
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].data(), text.data() + 3);
}

}  // namespace
}  // namespace obv::tools
