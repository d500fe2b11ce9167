/*
 * Parses a JSON body and copies its members into typed variables. ParseJsonObject yields the
 * document, and a JsonFields reads from it through a pointer without copying it. The readers look
 * members up with Find and return the reader itself, so calls can be chained. A mismatch does not
 * stop the chain: it is kept in err_ and later members are still read, so callers check Err()
 * after the last read.
 */
#include "utils/tools/json_read.h"

#include <fmt/format.h>

#include <limits>

#include "utils/tools/json_ci.h"

namespace obv::tools {
namespace {

std::string_view KindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

}  // namespace

Result<nlohmann::json> ParseJsonObject(std::string_view body) {
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("json: {}", e.what()));
  }
  // Null becomes an empty object, so that later lookups simply find nothing.
  if (v.is_null()) return nlohmann::json::object();
  if (!v.is_object())
    return Fail(fmt::format("json: cannot unmarshal {} into an object", KindOf(v)));
  return v;
}

JsonFields::JsonFields(const nlohmann::json& object, std::string where)
    : object_(&object), where_(std::move(where)) {
  if (!object.is_object() && !object.is_null()) {
    err_ = Error(fmt::format("json: cannot unmarshal {} into object {}", KindOf(object), where_));
  }
}

const nlohmann::json* JsonFields::Find(std::string_view key) const {
  const nlohmann::json* v = FindCI(*object_, key);
  // Joins absent and null into one case, which is why the readers leave their output unchanged for
  // both.
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

void JsonFields::Mismatch(std::string_view key, const nlohmann::json& v, std::string_view type) {
  // Keeps the first error; later mismatches are dropped.
  if (err_) return;
  err_ = Error(fmt::format("json: cannot unmarshal {} into field {}{}{} of type {}", KindOf(v),
                           where_, where_.empty() ? "" : ".", key, type));
}

JsonFields& JsonFields::Str(std::string_view key, std::string& out) {
  if (const auto* v = Find(key)) {
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      Mismatch(key, *v, "string");
    }
  }
  return *this;
}

JsonFields& JsonFields::Int(std::string_view key, int64_t& out) {
  if (const auto* v = Find(key)) {
    // is_number_integer() is also true for unsigned values, so these are excluded here and get the
    // range check below. The parser stores non-negative integers as unsigned; 9223372036854775808
    // is one too large and a mismatch, as is 1.0, a float.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned() &&
               v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      Mismatch(key, *v, "int64");
    }
  }
  return *this;
}

JsonFields& JsonFields::Bool(std::string_view key, bool& out) {
  if (const auto* v = Find(key)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      Mismatch(key, *v, "bool");
    }
  }
  return *this;
}

const nlohmann::json* JsonFields::Object(std::string_view key) {
  const auto* v = Find(key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) {
    // The nullptr returned next looks the same as for an absent member; only err_ tells them
    // apart.
    Mismatch(key, *v, "object");
    return nullptr;
  }
  return v;
}

std::vector<const nlohmann::json*> JsonFields::Array(std::initializer_list<std::string_view> keys) {
  std::vector<const nlohmann::json*> out;
  const nlohmann::json* at = object_;
  // Grows with each key so that errors name the full way: with keys Hosts and Host and an empty
  // where_, a string at the end is reported for field Hosts.Host.
  std::string path = where_;
  size_t i = 0;
  for (auto key : keys) {
    const bool last = ++i == keys.size();
    const nlohmann::json* v = at->is_object() ? FindCI(*at, key) : nullptr;
    if (v == nullptr || v->is_null()) return out;
    // Only the last key must lead to an array; those before it must lead to objects.
    if (last ? !v->is_array() : !v->is_object()) {
      if (!err_) {
        err_ =
            Error(fmt::format("json: cannot unmarshal {} into field {}{}{} of type {}", KindOf(*v),
                              path, path.empty() ? "" : ".", key, last ? "array" : "object"));
      }
      return out;
    }
    path += (path.empty() ? "" : ".") + std::string(key);
    at = v;
  }
  out.reserve(at->size());
  for (const auto& e : *at) {
    // Null elements are kept, and a JsonFields made on one reads as empty. The pointers refer into
    // the document, which must outlive them.
    if (e.is_object() || e.is_null()) {
      out.push_back(&e);
    } else if (!err_) {
      err_ = Error(fmt::format("json: cannot unmarshal {} into an element of {}", KindOf(e), path));
    }
  }
  return out;
}

}  // namespace obv::tools
