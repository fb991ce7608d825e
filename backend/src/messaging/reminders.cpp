#include "messaging/reminders.h"

#include <algorithm>
#include <functional>

#include "core/clock.h"
#include "core/text.h"
#include "store/activity_log.h"

namespace kv::messaging {

namespace {

// Gives "3,1,0" for {3, 1, 0} and "" for an empty list, which parse_reminder_days reads back as
// empty.
std::string join_csv(const std::vector<int64_t>& days) {
  std::string out;
  for (int64_t d : days) {
    if (!out.empty()) out += ',';
    out += std::to_string(d);
  }
  return out;
}

}  // namespace

ReminderConfig load_reminder_config(store::Session& db) {
  ReminderConfig config;
  auto row = db.cached_query(
      "SELECT days_before AS days_before, days_after AS days_after, updated_at AS updated_at "
      "FROM reminder_config WHERE id = 1");
  SQLite::Statement& st = row.st;
  // A stored row wins even when a list in it is empty: that means no days on that side, not the
  // defaults.
  if (st.executeStep()) {
    config.stored = true;
    config.days_before = parse_reminder_days(store::read_text(st.getColumn("days_before")));
    config.days_after = parse_reminder_days(store::read_text(st.getColumn("days_after")));
    config.updated_at = store::read_optional_text(st.getColumn("updated_at"));
  } else {
    config.days_before = parse_reminder_days(DEFAULT_DAYS_BEFORE);
    config.days_after = parse_reminder_days(DEFAULT_DAYS_AFTER);
  }
  return config;
}

void save_reminder_config(store::Session& db, const std::vector<int64_t>& days_before,
                          const std::vector<int64_t>& days_after) {
  // The fixed id 1 turns every later save into an update of the same row.
  db.exec(
      "INSERT INTO reminder_config (id, days_before, days_after, updated_at) VALUES (1, ?, ?, ?) "
      "ON CONFLICT (id) DO UPDATE SET days_before = excluded.days_before, "
      "days_after = excluded.days_after, updated_at = excluded.updated_at",
      join_csv(days_before), join_csv(days_after), format_db_timestamp(utcnow()));
}

void set_reminder_days(store::Session& db, const std::vector<int64_t>& days_before,
                       const std::vector<int64_t>& days_after) {
  const ReminderConfig before = load_reminder_config(db);
  save_reminder_config(db, sane_range(days_before), sane_range(days_after));
  const ReminderConfig after = load_reminder_config(db);
  if (before.days_before != after.days_before || before.days_after != after.days_after)
    store::record_activity(
        db, {.kind = store::activity::SETTING_CHANGED,
             .subject = "reminders",
             .before = Json{{"days_before", before.days_before}, {"days_after", before.days_after}},
             .after = Json{{"days_before", after.days_before}, {"days_after", after.days_after}}});
}

std::vector<int64_t> parse_reminder_days(std::string_view text) {
  std::vector<int64_t> out;
  if (text.empty()) return out;
  for (const std::string& item : split(text, ',')) {
    // Blanks are trimmed before parsing, so "3, x, 1" gives {3, 1}.
    if (auto v = parse_whole(trim(item), false)) out.push_back(*v);
  }
  return out;
}

std::vector<int64_t> sane_range(const std::vector<int64_t>& days) {
  std::vector<int64_t> out;
  for (int64_t d : days)
    if (d >= MIN_REMINDER_DAY && d <= MAX_REMINDER_DAY) out.push_back(d);
  // Sorting has to precede std::unique, which removes only neighbouring repeats: {1, 90, 3, 1}
  // loses 90, becomes {3, 1, 1}, then {3, 1}.
  std::sort(out.begin(), out.end(), std::greater<>());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace kv::messaging
