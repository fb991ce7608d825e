// The one operation that applies a confirmed online payment: the link marked
// paid, one Payment recorded, the subscription extended by 30 days and
// reactivated when its account has room. The webhook and the poller both end
// here. Works in the caller's session; safe to call from concurrent sessions
// for the same link (only one of them applies it).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "store/activity_log.h"
#include "store/session.h"

namespace kv::billing {

inline constexpr int SUBS_RENEWAL_DAYS = 30;

// A payment_links row as loaded.
struct PaymentLinkRow {
  int64_t id = 0;
  int64_t subscription_id = 0;
  std::string gateway;
  double amount = 0;
  std::string currency;
  std::string link_url;
  std::string status;
  std::string external_id;
  std::string created_at;              // as stored
  std::optional<std::string> paid_at;  // as stored
};

std::optional<PaymentLinkRow> load_payment_link(store::Session& db, int64_t id);
std::optional<PaymentLinkRow> find_payment_link_by_reference(store::Session& db,
                                                             const std::string& external_id);
// The subscription's links, newest first.
std::vector<PaymentLinkRow> load_subscription_links(store::Session& db, int64_t subscription_id);
// The gateway's links not paid ("pending", "cancelled", "expired") created
// at or after `since` (stored UTC form), by id.
std::vector<PaymentLinkRow> load_unpaid_links(store::Session& db, const std::string& gateway,
                                              const std::string& since);

// The first of amount, then fallback, that is a number or numeric text, not
// NaN and not negative; 0.0 when neither is.
double coerce_amount(const nlohmann::ordered_json& amount, const nlohmann::ordered_json& fallback);

// Applies the payment of `link` (as the caller loaded it), recording the
// Payment with `method_label` (payment_method_label of the link's gateway),
// and commits; true when this call changed the link, false when it was
// already paid (also when a concurrent caller paid it first). Any failure rolls the session back,
// leaving the link as it was, and is raised.
// `origin` says which road confirmed it (the webhook or the poller) in the
// activity entry the change records.
bool mark_paid(store::Session& db, const PaymentLinkRow& link, const nlohmann::ordered_json& amount,
               const std::string& method_label, store::Origin origin);

}  // namespace kv::billing
