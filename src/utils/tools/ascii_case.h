// ASCII case folding for names that compare without case (schemes, hosts, header names,
// product codes, member names): only A-Z change, every other byte stays. Stateless; any task.
#pragma once

#include <string>
#include <string_view>

namespace obv::tools {

constexpr char LowerChar(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Lower(std::string_view text);

// True when a and b differ at most in the case of A-Z.
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

}  // namespace obv::tools
