/*
 * Runs ParseInt over a table of decimal texts at 64 and 32 bits and checks the value or the full
 * error text. Accepted are digits with at most one sign in front; the rest fails as bad syntax or
 * as out of range.
 */
#include "utils/tools/parse_int.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace obv::tools {
namespace {

TEST(ParseInt, SignedDecimalsOfTheGivenWidth) {
  // The negative side reaches one further than the positive: 9223372036854775808 is out of range,
  // but the same digits with a minus give kMin.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  enum Want { kOk, kSyntax, kRange };
  // The value counts only for kOk rows; the 0 in the others is a filler.
  struct Case {
    const char* text;
    int bits;
    Want want;
    int64_t value;
  } cases[] = {
      {"60", 64, kOk, 60},
      {"+60", 64, kOk, 60},
      {"-60", 64, kOk, -60},
      {"007", 64, kOk, 7},
      {"-0", 64, kOk, 0},
      {"9223372036854775807", 64, kOk, kMax},
      {"-9223372036854775808", 64, kOk, kMin},
      {"9223372036854775808", 64, kRange, 0},
      {"-9223372036854775809", 64, kRange, 0},
      {"99999999999999999999999", 64, kRange, 0},
      {"2147483647", 32, kOk, 2147483647},
      {"-2147483648", 32, kOk, -2147483648LL},
      {"2147483648", 32, kRange, 0},
      {"-2147483649", 32, kRange, 0},
      {"", 64, kSyntax, 0},
      {"+", 64, kSyntax, 0},
      {"-", 64, kSyntax, 0},
      {"+-1", 64, kSyntax, 0},
      {"--1", 64, kSyntax, 0},
      {"++1", 64, kSyntax, 0},
      {" 1", 64, kSyntax, 0},
      {"1 ", 64, kSyntax, 0},
      {"0x10", 64, kSyntax, 0},
      {"1_000", 64, kSyntax, 0},
      {"1.0", 64, kSyntax, 0},
      {"99999999999999999999x", 64, kSyntax, 0},  // a bad text before a large one
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.text, c.bits);
    if (c.want == kOk) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, c.value) << c.text;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.text;
    // The whole text is compared, with the input quoted as it was given, for example:
    // strconv.ParseInt: parsing "2147483648": value out of range. The width is not part of it.
    EXPECT_EQ(r.error().text(), std::string("strconv.ParseInt: parsing \"") + c.text + "\": " +
                                    (c.want == kRange ? "value out of range" : "invalid syntax"))
        << c.text;
  }
}

}  // namespace
}  // namespace obv::tools
