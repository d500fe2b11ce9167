// Splitting a text at a separator character. Stateless; any task.
#pragma once

#include <string_view>
#include <vector>

namespace obv::tools {

// The parts of text between the separators, in order, empty parts included: n separators give
// n + 1 parts, so "" gives one empty part. The parts are views into text.
std::vector<std::string_view> Split(std::string_view text, char sep);

}  // namespace obv::tools
