// The JSON value every answer and every outbound call is built with (members
// keep their insertion order), and the null-or-value form of an optional
// member.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

namespace kv {

using Json = nlohmann::ordered_json;

// The value, or JSON null when there is none.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The member of an object, or JSON null when the value is not an object or
// has no such member.
inline const Json& member_or_null(const Json& obj, const char* key) {
  static const Json* null_value = new Json(nullptr);  // never destroyed: used at exit
  if (!obj.is_object()) return *null_value;
  const auto it = obj.find(key);
  return it == obj.end() ? *null_value : *it;
}

}  // namespace kv
