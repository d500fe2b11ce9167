#include "utils/tools/ascii_case.h"

#include <gtest/gtest.h>

namespace obv::tools {
namespace {

TEST(AsciiCase, OnlyLettersAToZChange) {
  EXPECT_EQ(Lower("HTTPS"), "https");
  EXPECT_EQ(Lower("Rg-Central-1::VMK"), "rg-central-1::vmk");
  EXPECT_EQ(Lower("@[`{09_"), "@[`{09_");                      // the neighbours of A-Z and a-z
  EXPECT_EQ(Lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // other bytes stay
  EXPECT_EQ(Lower(std::string_view("A\0B", 3)), std::string("a\0b", 3));
}

TEST(AsciiCase, EqualsIgnoreCaseFoldsOnlyLetters) {
  const struct {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"RequestId", "REQUESTID", true},
      {"", "", true},
      {"Label", "Labels", false},  // lengths differ
      {"@", "`", false},           // neighbours of A-Z and a-z do not fold
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // other bytes compare as they are
  };
  for (const auto& c : cases) EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace obv::tools
