// UTF-8 checks for label values: a fast validity test and a repair that replaces every run of
// invalid bytes by U+FFFD. Stateless.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace obv::metrics_writer {

bool ValidUtf8NonAscii(std::string_view s);

inline bool ValidUtf8(std::string_view s) {
  // Label values are nearly always ASCII: test that first, eight bytes at a time.
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    high |= w;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ULL) == 0 || ValidUtf8NonAscii(s);
}
// s with each maximal run of bytes that do not form valid UTF-8 replaced by U+FFFD.
std::string RepairUtf8(std::string_view s);

}  // namespace obv::metrics_writer
