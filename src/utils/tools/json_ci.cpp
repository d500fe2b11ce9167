/*
 * Tries the exact key first and scans all members only when that fails.
 */
#include "utils/tools/json_ci.h"

#include "utils/tools/ascii_case.h"

namespace obv::tools {

const nlohmann::json* FindCI(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  // Members iterate in sorted order, which decides between several case variants.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualsIgnoreCase(it.key(), key)) return &*it;
  }
  return nullptr;
}

}  // namespace obv::tools
