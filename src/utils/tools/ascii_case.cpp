/*
 * Lowercases a copy byte by byte, so the length never changes.
 */
#include "utils/tools/ascii_case.h"

namespace obv::tools {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerChar(c);
  return out;
}

}  // namespace obv::tools
