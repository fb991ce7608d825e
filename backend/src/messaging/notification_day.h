// The day of a notification, and the writers of the notification queue that
// depend on it. The day of a notification is the machine's local calendar
// day: a row belongs to "today" when its stored UTC created_at lies within
// the UTC bounds of today's local day. Every same-day look-up of the system
// goes through find_todays_notification. Stateless; callers pass their session.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/session.h"

namespace kv::messaging {

// Which of today's rows a same-day look-up finds.
enum class TodaysRow {
  Any,          // whatever its status
  StillPending  // only one still "pending": what has gone out (or is going) stays as it was
};

// The newest notification of this subscription and type created during
// today's local day (among the still pending ones with StillPending), or
// nullopt.
std::optional<int64_t> find_todays_notification(store::Session& db, int64_t subscription_id,
                                                std::string_view type,
                                                TodaysRow which = TodaysRow::Any);

// Inserts a "pending" notification created now, with its local day; gives
// its id. No look-up.
int64_t insert_notification(store::Session& db, int64_t subscription_id, std::string_view type,
                            std::string_view message,
                            std::optional<int64_t> account_id = std::nullopt);

// The same, for a message text already encoded by store::encode_columns.
int64_t insert_notification(store::Session& db, int64_t subscription_id, std::string_view type,
                            store::Encoded message, std::optional<int64_t> account_id);

// Queues a message so that one row per subscription, type and day remains:
// today's row, when there is one, gets the new text (and account), goes back
// to "pending" and loses its sent_at; otherwise a new row is inserted. Gives
// the row's id.
int64_t queue_todays_notification(store::Session& db, int64_t subscription_id,
                                  std::string_view type, std::string_view message,
                                  std::optional<int64_t> account_id = std::nullopt);

// The same for a message text already encoded by store::encode_columns, with
// the choice of the row that is rewritten: with StillPending a row of today
// that was sent, is being sent or was dismissed is left alone and a new one
// is inserted.
int64_t queue_todays_notification(store::Session& db, int64_t subscription_id,
                                  std::string_view type, store::Encoded message,
                                  std::optional<int64_t> account_id, TodaysRow which);

}  // namespace kv::messaging
