/*
 * Tracks the delivery of each notification's latest message in one row, keyed by notification and
 * found again by message id. Sending stores the id with an empty status; later reports may only
 * move that status forward. Neither function commits.
 */
#include "messaging/delivery_status.h"

#include <array>

namespace kv::messaging {

namespace {

// The order in which a message's statuses follow one another.
constexpr std::array<std::string_view, 4> STATUS_ORDER = {"sent", "delivered", "read", "failed"};

// Must give the same ranks as STATUS_ORDER, position plus one; a NULL status falls to 0, so any
// known status replaces it.
constexpr std::string_view RANK_SQL =
    "CASE status WHEN 'sent' THEN 1 WHEN 'delivered' THEN 2 WHEN 'read' THEN 3 "
    "WHEN 'failed' THEN 4 ELSE 0 END";

}  // namespace

void record_sent_message(store::Session& db, int64_t notification_id,
                         const std::optional<std::string>& wa_message_id) {
  // Without an id, the old row goes too, so reports on an earlier message no longer match this
  // notification.
  if (!wa_message_id || wa_message_id->empty()) {
    db.exec("DELETE FROM notification_deliveries WHERE notification_id = ?", notification_id);
    return;
  }
  // A resend clears the status; otherwise an earlier 'failed', rank 4, would block every report on
  // the new message.
  db.exec(
      "INSERT INTO notification_deliveries (notification_id, wa_message_id, status, status_at) "
      "VALUES (?, ?, NULL, NULL) ON CONFLICT (notification_id) DO UPDATE SET "
      "wa_message_id = excluded.wa_message_id, status = NULL, status_at = NULL",
      notification_id, *wa_message_id);
}

bool record_delivery_status(store::Session& db, std::string_view wa_message_id,
                            std::string_view status, Timestamp at) {
  int rank = 0;
  for (size_t i = 0; i < STATUS_ORDER.size(); ++i)
    if (STATUS_ORDER[i] == status) rank = static_cast<int>(i) + 1;
  if (rank == 0 || wa_message_id.empty()) return false;
  // With 'read' stored (3), an incoming 'delivered' (2) fails 3 < 2 and changes nothing; a
  // repeated status fails likewise.
  const std::string sql =
      "UPDATE notification_deliveries SET status = ?, status_at = ? "
      "WHERE wa_message_id = ? AND " +
      std::string(RANK_SQL) + " < ?";
  return db.exec(sql, status, format_db_timestamp(at), wa_message_id, rank) > 0;
}

}  // namespace kv::messaging
