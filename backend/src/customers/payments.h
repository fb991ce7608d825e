// Manual payments: recording a payment by hand, listing payments and deleting
// a wrong one. A manual payment is a record only: it never touches the
// subscription's dates or status. Functions work in the caller's session,
// never commit it, refuse with HttpError and keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "http/list_query.h"
#include "store/session.h"

namespace kv::customers {

inline constexpr int64_t DEFAULT_PAYMENT_LIMIT = 100;
inline constexpr int64_t MAX_PAYMENT_LIMIT = 1000;

// Reads an operator-given paid_at: an ISO 8601 date (midnight) or date and
// time ("T" or a blank between), optionally ending in "Z" or a numeric
// offset, which is accepted and not applied: the wall-clock time is kept as
// written.
std::optional<Timestamp> parse_paid_at(std::string_view text);

// The fields of a recorded payment; paid_at in the stored form, or missing
// or empty for now.
struct PaymentFields {
  int64_t subscription_id = 0;
  double amount = 0;
  std::string method;
  std::string notes;
  std::optional<std::string> paid_at;
};

// A payment with the names of its subscription's client and service ("" when
// they are gone); paid_at is the stored timestamp.
struct Payment {
  int64_t id = 0;
  std::optional<int64_t> subscription_id;
  std::string client_name, service_name, service_icon, service_color;
  double amount = 0;
  std::string method, notes;
  std::optional<std::string> paid_at;
};

struct PaymentFilter {
  // 0 for DEFAULT_PAYMENT_LIMIT; otherwise kept within 1..MAX_PAYMENT_LIMIT.
  int64_t limit = 0;
  // Only this subscription's payments; 400 unless positive.
  std::optional<int64_t> subscription_id;
};

inline constexpr std::string_view PAYMENT_SORT_COLUMNS[] = {"paid_at", "amount"};

// The list as a page: the filter above (its limit keeps its meaning: the
// page's size) and more, in `sort` order (newest first by default).
struct PaymentListQuery {
  PaymentFilter filter;
  int64_t offset = 0;
  std::optional<int64_t> client_id;   // the payments of that client's subscriptions
  std::optional<Date> from, to;       // local days, inclusive
  std::optional<std::string> method;  // exactly
  std::optional<std::string> q;       // the client (as the client list), the service or the method
  std::optional<http::SortRequest> sort;
};
struct PaymentPage {
  int64_t total = 0;  // the payments that match, page aside
  std::vector<Payment> rows;
};
PaymentPage list_payments_page(store::Session& db, const PaymentListQuery& query);

// Records a payment and gives its id; 404 when the subscription does not exist.
int64_t record_payment(store::Session& db, const PaymentFields& fields);
// The newest payments first (paid_at, then id).
std::vector<Payment> list_payments(store::Session& db, const PaymentFilter& filter);
// Deletes a payment; 404 when it does not exist.
void delete_payment(store::Session& db, int64_t payment_id);

}  // namespace kv::customers
