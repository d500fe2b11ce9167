// Case-insensitive member lookup in JSON objects, for cloud answers whose key spelling varies.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace obv::tools {

// The member whose name equals key ignoring ASCII case (an exact match wins), or nullptr.
const nlohmann::json* FindCI(const nlohmann::json& object, std::string_view key);

}  // namespace obv::tools
