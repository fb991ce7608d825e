// Implementation notes.
// Our users live west of UTC: taking the UTC date of created_at as the day
// would make every run after 21:00 local time see an empty "today" and queue
// the day's reminders again. So today's rows are those whose created_at lies
// in [start, end) of local_day_utc_bounds(local_today()), compared as stored
// text (the stored form is fixed width, so text order is time order).
// Each row also keeps its local day (local_day), written with created_at from
// the same reading of the clock; the unique index that guards against two
// writers at the same instant is over that day, so it refuses exactly what
// the look-up refuses.

#include "messaging/notification_day.h"

#include "core/clock.h"

namespace kv::messaging {

std::optional<int64_t> find_todays_notification(store::Session& db, int64_t subscription_id,
                                                std::string_view type, TodaysRow which) {
  const auto [start, end] = local_day_utc_bounds(local_today());
  return db.scalar_int(
      "SELECT id FROM notification_logs WHERE subscription_id = ? AND type = ? "
      "AND created_at >= ? AND created_at < ? AND (? OR status = 'pending') "
      "ORDER BY created_at DESC, id DESC LIMIT 1",
      subscription_id, type, format_db_timestamp(start), format_db_timestamp(end),
      which == TodaysRow::Any);
}

namespace {

template <class Message>
int64_t insert_row(store::Session& db, int64_t subscription_id, std::string_view type,
                   const Message& message, std::optional<int64_t> account_id) {
  // The local day is kept with the row: the de-duplication index is over it.
  const Timestamp now = utcnow();
  db.exec(
      "INSERT INTO notification_logs (subscription_id, account_id, type, message, status, "
      "created_at, sent_at, local_day) VALUES (?, ?, ?, ?, 'pending', ?, NULL, ?)",
      subscription_id, account_id, type, message, format_db_timestamp(now),
      format_date(std::chrono::floor<std::chrono::days>(to_local(now))));
  return db.last_insert_id();
}

}  // namespace

int64_t insert_notification(store::Session& db, int64_t subscription_id, std::string_view type,
                            std::string_view message, std::optional<int64_t> account_id) {
  return insert_row(db, subscription_id, type, store::Secret{message}, account_id);
}

int64_t insert_notification(store::Session& db, int64_t subscription_id, std::string_view type,
                            store::Encoded message, std::optional<int64_t> account_id) {
  return insert_row(db, subscription_id, type, message, account_id);
}

namespace {

template <class Message>
int64_t queue_row(store::Session& db, int64_t subscription_id, std::string_view type,
                  const Message& message, std::optional<int64_t> account_id, TodaysRow which) {
  if (auto id = find_todays_notification(db, subscription_id, type, which)) {
    db.exec(
        "UPDATE notification_logs SET message = ?, account_id = ?, status = 'pending', "
        "sent_at = NULL WHERE id = ?",
        message, account_id, *id);
    return *id;
  }
  return insert_row(db, subscription_id, type, message, account_id);
}

}  // namespace

int64_t queue_todays_notification(store::Session& db, int64_t subscription_id,
                                  std::string_view type, std::string_view message,
                                  std::optional<int64_t> account_id) {
  return queue_row(db, subscription_id, type, store::Secret{message}, account_id, TodaysRow::Any);
}

int64_t queue_todays_notification(store::Session& db, int64_t subscription_id,
                                  std::string_view type, store::Encoded message,
                                  std::optional<int64_t> account_id, TodaysRow which) {
  return queue_row(db, subscription_id, type, message, account_id, which);
}

}  // namespace kv::messaging
