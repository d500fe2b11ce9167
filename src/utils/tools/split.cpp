/*
 * Cuts text at each separator by repeated searching, without copying characters.
 */
#include "utils/tools/split.h"

namespace obv::tools {

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    // After a trailing separator start equals text.size(), which substr accepts.
    start = end + 1;
  }
}

}  // namespace obv::tools
