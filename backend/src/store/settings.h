// The key/value settings store over the settings table. Keeps no state:
// every call works in the caller's session. Values pass through the column
// codec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/session.h"

namespace kv::store {

// The setting's value; the default when the row is missing or holds "".
std::string setting_get(Session& db, std::string_view key, std::string_view default_value = "");
// Creates or replaces the setting in the caller's session (the caller commits).
void setting_set(Session& db, std::string_view key, std::string_view value);
// The setting as a whole number; the default when missing, empty or not a number.
int64_t setting_get_int(Session& db, std::string_view key, int64_t default_value);

}  // namespace kv::store
