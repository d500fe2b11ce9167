/*
 * Takes off the sign, parses the rest as an unsigned magnitude and checks it against the limit for
 * that sign and width.
 */
#include "utils/tools/parse_int.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace obv::tools {
namespace {

enum class ParseIntFailure { kSyntax, kRange };

std::string ParseIntErrorText(std::string_view text, ParseIntFailure why) {
  std::string out = "strconv.ParseInt: parsing \"";
  out += text;
  out += why == ParseIntFailure::kRange ? "\": value out of range" : "\": invalid syntax";
  return out;
}

}  // namespace

Result<int64_t> ParseInt(std::string_view text, int bits) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  // from_chars takes no sign for an unsigned value: "+-1" and "--1" fail here.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Syntax is judged before range: on overflow from_chars still moves end past all the digits, so
  // a huge number followed by a letter is a syntax error.
  if (digits.empty() || end != digits.data() + digits.size()) {
    return Fail(ParseIntErrorText(text, ParseIntFailure::kSyntax));
  }
  // With bits = 8 this is 127, and 128 for negatives, so "-128" passes and "128" does not.
  const uint64_t max_positive = (uint64_t{1} << (std::clamp(bits, 1, 64) - 1)) - 1;
  const uint64_t limit = negative ? max_positive + 1 : max_positive;
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return Fail(ParseIntErrorText(text, ParseIntFailure::kRange));
  }
  // Unsigned negation wraps, so magnitude 2^63 becomes the smallest int64_t without signed
  // overflow.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace obv::tools
