// Typed reading of the cloud's JSON answers into plain records, the way a strict decoder does:
// members are found ignoring letter case (FindCI); an absent or null member leaves the field
// unchanged; a member of another type is an error naming the member. Stateless; any task.
//   auto body = tools::ParseJsonObject(text);            // object (null gives {}) or error
//   tools::JsonFields f(*body);
//   f.Str("RequestId", resp.RequestId).Int("PageTotal", resp.PageTotal);
//   for (const auto& e : f.Array("Hosts", "Host")) { tools::JsonFields h(e); ... }
//   if (auto err = f.Err()) ...
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "utils/tools/error.h"

namespace obv::tools {

// The body as a JSON object; "null" gives an empty object; anything else is an error.
Result<nlohmann::json> ParseJsonObject(std::string_view body);

class JsonFields {
 public:
  // object must outlive this reader. A null or non-object value reads as empty (a non-object
  // that is not null sets the error).
  explicit JsonFields(const nlohmann::json& object, std::string where = "");

  JsonFields& Str(std::string_view key, std::string& out);
  JsonFields& Int(std::string_view key, int64_t& out);
  JsonFields& Bool(std::string_view key, bool& out);
  // The elements of the array found by following keys (objects on the way); empty when a
  // member on the way is absent or null. Elements that are neither objects nor null set the
  // error and are left out.
  std::vector<const nlohmann::json*> Array(std::initializer_list<std::string_view> keys);
  // The member at key when it is an object; nullptr when absent or null (another type sets
  // the error).
  const nlohmann::json* Object(std::string_view key);

  // The first error met, if any.
  const Status& Err() const { return err_; }

 private:
  const nlohmann::json* Find(std::string_view key) const;
  void Mismatch(std::string_view key, const nlohmann::json& v, std::string_view type);

  const nlohmann::json* object_;
  std::string where_;
  Status err_;
};

}  // namespace obv::tools
