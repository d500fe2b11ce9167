// UTF-8 checks for label values: a fast validity test and a repair that replaces every run of
// invalid bytes by U+FFFD. Stateless.
#pragma once

#include <string>
#include <string_view>

namespace obv::metrics_writer {

bool ValidUtf8(std::string_view s);
// s with each maximal run of bytes that do not form valid UTF-8 replaced by U+FFFD.
std::string RepairUtf8(std::string_view s);

}  // namespace obv::metrics_writer
