/*
 * Reads and writes single settings rows inside the caller's transaction, encoding values on the
 * way in and decoding them on the way out; the number reader builds on the text reader.
 */
#include "store/settings.h"

#include <charconv>

#include "core/clock.h"
#include "core/text.h"

namespace kv::store {

std::string setting_get(Session& db, std::string_view key, std::string_view default_value) {
  auto st = db.query("SELECT value FROM settings WHERE key = ?", key);
  if (!st.executeStep()) return std::string(default_value);
  std::string value = read_secret(st.getColumn(0));
  // An empty stored value cannot be told from a missing row, so storing "" amounts to going back
  // to the default.
  return value.empty() ? std::string(default_value) : value;
}

void setting_set(Session& db, std::string_view key, std::string_view value) {
  const std::string now = format_db_timestamp(utcnow());
  // The key is the primary key, so a second write of it becomes an update; `excluded` is the row
  // that was offered. The key is bound as plain text, which lets lookups match it, and only the
  // value is encoded.
  db.exec(
      "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      key, Secret{value}, now);
}

int64_t setting_get_int(Session& db, std::string_view key, int64_t default_value) {
  // With "" as the inner default, a missing row, an empty value and one of blanks all end in the
  // default below. A stored "15" gives 15, "abc" the default.
  std::string text = trim(setting_get(db, key, ""));
  if (text.empty()) return default_value;
  return parse_whole(text, true).value_or(default_value);
}

}  // namespace kv::store
