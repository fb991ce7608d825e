// The JSON value every answer is built with (members keep their insertion
// order), and the null-or-value form of an optional member.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace kv::http {

using Json = nlohmann::ordered_json;

// The value, or JSON null when there is none.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace kv::http
