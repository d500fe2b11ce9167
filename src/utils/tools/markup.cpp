/*
 * Copies text byte by byte in a single pass, so an entity just written is not escaped again, but
 * already escaped input is.
 */
#include "utils/tools/markup.h"

namespace obv::tools {

std::string EscapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // UTF-8 multi-byte characters pass through whole: none of their bytes equals an ASCII
        // character.
        out += c;
    }
  }
  return out;
}

}  // namespace obv::tools
