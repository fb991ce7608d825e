// What the WhatsApp Cloud API reports about a delivered notification: the
// message id of its latest send there, and the furthest delivery status its
// webhook reported for that message, with the time of that status. Each
// change is one statement in the caller's session; the caller commits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "store/session.h"

namespace kv::messaging {

// After a successful send: a Cloud API message id is kept (with no status
// yet); a send without one forgets what an earlier send left.
void record_sent_message(store::Session& db, int64_t notification_id,
                         const std::optional<std::string>& wa_message_id);

// Stores a status reported for a message id when it is one of "sent",
// "delivered", "read", "failed" and goes further than the stored one (in that
// order; a late "delivered" never replaces "read"). True when a
// notification's record changed.
bool record_delivery_status(store::Session& db, std::string_view wa_message_id,
                            std::string_view status, Timestamp at);

}  // namespace kv::messaging
