// The subscription lifecycle: list, create, change, renew, expel, reinstate
// and delete a client's subscription to a service, keeping accounts within
// their capacity and queueing the renewal, reactivation and expulsion
// messages. Each function works in the caller's session, which the caller
// commits, and refuses with HttpError before its first write; no state of
// its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "customers/record_fields.h"
#include "http/errors.h"
#include "http/list_query.h"
#include "store/session.h"

namespace kv::customers {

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

// A field of a subscription (see record_fields.h): the body schema, INSERT and
// UPDATE, the list's SELECT of the subscription's own columns, its row reader
// and the subscription's members in the list's answer are made from the table
// of them, in its order.
using SubscriptionField = RecordField<SubscriptionInput>;
// Every field of a subscription as a body gives it (built once, read-only).
std::span<const SubscriptionField> subscription_fields();
// The columns of subscriptions beside subscription_fields(): the id, the
// status that the lifecycle moves, and the creation time.
inline constexpr std::string_view SUBSCRIPTION_OWN_COLUMNS[] = {"id", "status", "created_at"};
// A required text that must be a day written YYYY-MM-DD.
http::TextRule required_date_rule();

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

inline constexpr std::string_view SUBSCRIPTION_SORT_COLUMNS[] = {
    "client_name", "service_name", "end_date", "price", "status", "start_date", "created_at"};

// The list as a page: the filters above and more, a sort column (names in
// Spanish order; by default the end date), one page.
struct SubscriptionListQuery {
  SubscriptionFilter filter;
  std::optional<int64_t> account_id;
  std::optional<Date> end_from, end_to;  // inclusive
  std::optional<std::string> q;          // the client (as the client list), or the service name
  std::optional<http::SortRequest> sort;
  http::PageRequest page;
};

struct CreatedSubscription {
  int64_t id = 0;
  bool access_pending = false;  // it has access data to hand over
};

enum class ExpelOutcome { Expelled, AlreadyExpelled };

// A listed subscription: its fields as subscription_fields() reads them
// (NULL texts as "", a NULL price as 0), with its client, service and account.
// The client and service as the row names them stay absent when older data
// holds none (client_id and service_id then read 0); the texts joined from
// them read NULL as "", the account's alias stays absent without an account.
struct SubscriptionRow : SubscriptionInput {
  int64_t id = 0;
  std::optional<int64_t> client_ref;
  std::string client_name, client_whatsapp, client_telegram;
  std::optional<int64_t> service_ref;
  std::string service_name, service_icon, service_color;
  std::optional<std::string> account_alias;
  std::string status;
  std::optional<int64_t> days_left;  // from today, for an active one with a real end date
  int64_t payment_count = 0;
  std::string created_at;  // as stored
};

// Calls `visit` with each filtered subscription, soonest end date first
// (ties by id). The row handed over is refilled for the next one: copy what
// must outlive the call.
void for_each_subscription(store::Session& db, const SubscriptionFilter& filter,
                           const std::function<void(const SubscriptionRow&)>& visit);
// The same for a page; gives how many subscriptions match, page aside.
int64_t list_subscriptions_page(store::Session& db, const SubscriptionListQuery& query,
                                const std::function<void(const SubscriptionRow&)>& visit);
CreatedSubscription create_subscription(store::Session& db, const SubscriptionInput& in);
void update_subscription(store::Session& db, int64_t sid, const SubscriptionInput& in);
// The following three queue their message to the client; the caller wakes
// the sender once it has committed.
void renew_subscription(store::Session& db, int64_t sid, const RenewInput& in);
ExpelOutcome expel_subscription(store::Session& db, int64_t sid);
void reinstate_subscription(store::Session& db, int64_t sid, const ReinstateInput& in);
// Deletes it with its payments, notifications and payment links, and unbinds
// the invite links given to it (a used link stays used), all or nothing.
void delete_subscription(store::Session& db, int64_t sid);

}  // namespace kv::customers
