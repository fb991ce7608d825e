// The messages a client is sent when its subscription or the shared account
// it sits on changes: renewal, reinstatement and expulsion of a subscription,
// a shared account's new login and its invite links. Each function builds the
// texts and queues them in the caller's session, which the caller commits
// before it wakes the sender with deliver_queued_soon(). Stateless; any
// thread with its own session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/session.h"

namespace kv::messaging {

// How long the sender waits after a feature queued messages, in seconds.
inline constexpr double QUEUED_DELIVERY_DELAY_SECONDS = 1.0;

enum class SubscriptionEvent { Renewed, Reinstated, Expelled };

// Queues the event's message to the subscription's client, built from the
// subscription, its client, service and account as they stand in the
// session (the end date is the one stored). A renewal or reinstatement keeps
// one row per subscription, type and local day, whatever its status (today's
// row gets the newer text and goes back to "pending"), and carries the
// subscription's account; an expulsion always inserts a new row, without
// account. The subscription must exist.
void queue_subscription_message(store::Session& db, int64_t subscription_id,
                                SubscriptionEvent event);

// An active subscriber of a shared account, as its messages name it.
struct AccountSubscriber {
  int64_t subscription_id = 0;
  std::string client_name;
  std::string profile_name;
  std::string profile_pin;
};

// A shared account's new login.
struct NewLogin {
  std::string service_name;
  std::string alias;
  std::string email;
  std::string password;
};

// Queues one "credentials_update" message per subscriber, with the account;
// a subscriber's row of today that is still pending gets the newer text, one
// already sent (or going out, or dismissed) stays and a new row follows it.
// The texts are encrypted in one batch. Gives the number queued.
int64_t queue_new_login_messages(store::Session& db, int64_t account_id, const NewLogin& login,
                                 const std::vector<AccountSubscriber>& subscribers);

// A subscriber's invite link.
struct InviteFor {
  int64_t subscription_id = 0;
  std::string client_name;
  std::string link;
};

// Queues one "invite_link" message per entry, with the account, one row per
// subscription and local day whatever its status. The texts are encrypted in
// one batch. Gives the number queued.
int64_t queue_invite_link_messages(store::Session& db, int64_t account_id,
                                   std::string_view service_name,
                                   const std::vector<InviteFor>& invites);

// Once the caller has committed what it queued: wakes the auto-sender after
// QUEUED_DELIVERY_DELAY_SECONDS and returns at once.
void deliver_queued_soon();

}  // namespace kv::messaging
