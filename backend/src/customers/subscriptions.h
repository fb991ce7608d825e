// The subscription lifecycle: list, create, change, renew, expel, reinstate
// and delete a client's subscription to a service, keeping accounts within
// their capacity and queueing the renewal, reactivation and expulsion
// messages. Each function works in the caller's session, commits it when it
// succeeds and refuses with HttpError; no state of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/errors.h"
#include "store/session.h"

namespace kv::customers {

inline constexpr int DELIVERY_DELAY_SECONDS = 1;

// The fields of a created or changed subscription; dates as "YYYY-MM-DD".
struct SubscriptionInput {
  int64_t client_id = 0;
  int64_t service_id = 0;
  std::optional<int64_t> account_id;
  std::string profile_name;
  std::string profile_pin;
  std::string start_date;
  std::string end_date;
  double price = 0.0;
  std::string notes;
};

struct RenewInput {
  std::string new_end_date;
  double price = 0.0;  // amount of the payment to record
  bool record_payment = true;
  std::string payment_method = "efectivo";
};

struct ReinstateInput {
  std::string start_date;
  std::string end_date;
  double price = 0.0;
};

struct SubscriptionFilter {
  std::string status = "all";  // "all" or an exact status
  int64_t service_id = 0;      // 0: any
  int64_t client_id = 0;       // 0: any
};

struct CreatedSubscription {
  int64_t id = 0;
  bool access_pending = false;  // it has access data to hand over
};

enum class ExpelOutcome { Expelled, AlreadyExpelled };

// The list as answered to the user interface, soonest end date first, as
// JSON text (written row by row, no tree).
std::string list_subscriptions(store::Session& db, const SubscriptionFilter& filter);
CreatedSubscription create_subscription(store::Session& db, const SubscriptionInput& in);
void update_subscription(store::Session& db, int64_t sid, const SubscriptionInput& in);
// The following three wake the auto-sender after their commit.
void renew_subscription(store::Session& db, int64_t sid, const RenewInput& in);
ExpelOutcome expel_subscription(store::Session& db, int64_t sid);
void reinstate_subscription(store::Session& db, int64_t sid, const ReinstateInput& in);
// Deletes it with its payments and notifications; nothing is deleted when a
// payment link or invite link still refers to it (the database error passes).
void delete_subscription(store::Session& db, int64_t sid);

}  // namespace kv::customers
