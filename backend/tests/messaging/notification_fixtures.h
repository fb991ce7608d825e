// Rows for the notification tests, written by plain SQL through a session of
// their own (the message through the column codec, as the program stores
// it), and the readers the tests check states with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"
#include "store/session.h"

namespace kv::testing {

// Icon and colour only need to be present, so they have defaults; the returned id is what
// insert_subscription needs.
inline int64_t insert_service(const std::string& name, const char* icon = "logo:test",
                              const char* color = "#112233") {
  store::Session db;
  db.exec(
      "INSERT INTO services (name, icon, color, description, default_price, created_at) "
      "VALUES (?, ?, ?, '', 0.0, ?)",
      name, icon, color, format_db_timestamp(utcnow()));
  // Read before the session ends, because SQLite keeps the last row id per connection.
  const int64_t id = db.last_insert_id();
  db.commit();
  return id;
}

// The number is stored exactly as given, punctuation and invalid values included, so the tests
// exercise the code that normalizes it. An empty country stands for a client without a region.
inline int64_t insert_client(const std::string& name, const std::string& whatsapp,
                             const std::string& country = "CL", const std::string& telegram = "") {
  store::Session db;
  db.exec(
      "INSERT INTO clients (name, phone, email, whatsapp, phone_country, telegram, notes, active, "
      "created_at) VALUES (?, '', '', ?, ?, ?, '', 1, ?)",
      name, whatsapp, country, telegram, format_db_timestamp(utcnow()));
  const int64_t id = db.last_insert_id();
  db.commit();
  return id;
}

// Tied to no account, with fixed dates that have no bearing on the sending tests.
inline int64_t insert_subscription(int64_t client_id, int64_t service_id) {
  store::Session db;
  db.exec(
      "INSERT INTO subscriptions (client_id, service_id, account_id, profile_name, profile_pin, "
      "start_date, end_date, price, status, notes, created_at) "
      "VALUES (?, ?, NULL, '', '', '2024-01-01', '2024-02-01', 5000.0, 'active', '', ?)",
      client_id, service_id, format_db_timestamp(utcnow()));
  const int64_t id = db.last_insert_id();
  db.commit();
  return id;
}

struct NotificationRow {
  // Empty gives a row without a subscription, and so without a client to send to.
  std::optional<int64_t> subscription_id;
  std::string message = "Hola, tu plan vence pronto ✅";
  std::string status = "pending";
  std::string type = "renewal";                        // a kind the daily index does not cover
  std::optional<Timestamp> created_at = std::nullopt;  // now when absent
  std::optional<Timestamp> sent_at = std::nullopt;
  bool encrypted = true;  // false: stored in clear, as before encryption existed
};

// An absent sent_at is stored as NULL, even when the status is "sent", so a test can tell whether
// the code under test touched the row.
inline int64_t insert_notification(const NotificationRow& row) {
  store::Session db;
  const std::string created = format_db_timestamp(row.created_at.value_or(utcnow()));
  std::optional<std::string> sent;
  if (row.sent_at) sent = format_db_timestamp(*row.sent_at);
  const std::string sql =
      "INSERT INTO notification_logs (subscription_id, account_id, type, message, status, "
      "created_at, sent_at) VALUES (?, NULL, ?, ?, ?, ?, ?)";
  // The argument's type decides the storage form: Secret goes through the column codec, a plain
  // string is written as it is.
  if (row.encrypted)
    db.exec(sql, row.subscription_id, row.type, store::Secret{row.message}, row.status, created,
            sent);
  else
    db.exec(sql, row.subscription_id, row.type, row.message, row.status, created, sent);
  const int64_t id = db.last_insert_id();
  db.commit();
  return id;
}

// Shortcut for tests that care only about the status; the other columns take the NotificationRow
// defaults.
inline int64_t insert_notification(std::optional<int64_t> subscription_id,
                                   const std::string& status = "pending") {
  NotificationRow row;
  row.subscription_id = subscription_id;
  row.status = status;
  return insert_notification(row);
}

// Reads through a new session, so it sees committed states only. A deleted row gives "(missing)"
// rather than a failure.
inline std::string status_of(int64_t id) {
  store::Session db(store::SessionMode::Read);
  auto st = db.query("SELECT status FROM notification_logs WHERE id = ?", id);
  return st.executeStep() ? store::read_text(st.getColumn(0)) : "(missing)";
}

// Gives nullopt both for a missing row and for a NULL time; status_of tells them apart.
inline std::optional<std::string> sent_at_of(int64_t id) {
  store::Session db(store::SessionMode::Read);
  auto st = db.query("SELECT sent_at FROM notification_logs WHERE id = ?", id);
  return st.executeStep() ? store::read_optional_text(st.getColumn(0)) : std::nullopt;
}

}  // namespace kv::testing
