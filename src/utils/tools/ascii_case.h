// ASCII case folding for names that compare without case (schemes, hosts, header names,
// product codes): only A-Z change, every other byte stays. Stateless; any task.
#pragma once

#include <string>
#include <string_view>

namespace obv::tools {

std::string Lower(std::string_view text);

}  // namespace obv::tools
