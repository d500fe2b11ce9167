/*
 * Measures the result first, then fills a buffer of exactly that size, so RegulatedSize and
 * WriteRegulated must agree on when "f_" is added or the write overruns.
 */
#include "metrics/obvmetrics/name_regulation.h"

#include <cstring>

namespace obv::obvmetrics {
namespace {

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool NameByte(char c) { return Letter(c) || (c >= '0' && c <= '9'); }

// Exact output length: "9a-b" needs 4 + 2 = 6 bytes for "f_9a_b".
size_t RegulatedSize(std::string_view text) {
  return text.empty() ? 2 : text.size() + (Letter(text[0]) ? 0 : 2);
}

void WriteRegulated(std::string_view text, char* out) {
  if (text.empty() || !Letter(text[0])) {
    *out++ = 'f';
    *out++ = '_';
  }
  // The first byte is kept or replaced too, even behind the prefix: "-a" gives "f__a".
  for (char c : text) *out++ = NameByte(c) ? c : '_';
}

bool AlreadyRegulated(std::string_view text) {
  if (text.empty() || !Letter(text[0])) return false;
  for (char c : text) {
    if (!NameByte(c)) return false;
  }
  return true;
}

}  // namespace

std::string NameRegulationForPrometheus(std::string_view text) {
  std::string out(RegulatedSize(text), '\0');
  WriteRegulated(text, out.data());
  return out;
}

std::string_view RegulatedName(std::string_view prefix, std::string_view text,
                               metrics_writer::StringArena& arena) {
  // This view shares the lifetime of the caller's text, not the arena's.
  if (prefix.empty() && AlreadyRegulated(text)) return text;
  const size_t n = prefix.size() + RegulatedSize(text);
  char* out = arena.Allocate(n);
  if (!prefix.empty()) std::memcpy(out, prefix.data(), prefix.size());
  WriteRegulated(text, out + prefix.size());
  return {out, n};
}

}  // namespace obv::obvmetrics
