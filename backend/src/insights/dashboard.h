// The dashboard: every figure of the start screen in one answer (head
// counts, this month's income and its change, recurring revenue and margin
// from the finance summary, a six-month trend, and the lists that need
// attention soon). Reads only, in the caller's session; keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "customers/accounts.h"
#include "store/session.h"

namespace kv::insights {

// The change in percent from `previous` to `current`, to one decimal; null
// (nullopt) when both are 0 or less, 100.0 when only the previous one is.
std::optional<double> delta_pct(double previous, double current);

// One month of the trend: its `label` (jan … dec), `revenue` (income within
// the month, unrounded) and `active` (subscriptions "active" or "expelled"
// that covered its last day).
struct TrendPoint {
  std::string label;
  double revenue = 0;
  int64_t active = 0;
};

// The last `n` months up to the current one (that of `today`, the local date
// now when absent), oldest first.
std::vector<TrendPoint> trend_last_n_months(store::Session& db, int n,
                                            std::optional<Date> today = std::nullopt);

// An active subscription ending soon. `end_date` is the stored text when it
// is not a date (and `days_left` is then unknown); icon and colour fall back
// to the defaults of a service that has none.
struct ExpiringSubscription {
  int64_t id = 0;
  std::string client_name, service_name, service_icon, service_color;
  std::string end_date;
  std::optional<int64_t> days_left;
  std::optional<double> price;
};

// One of the latest payments; names are "—" and the icon "💳" when the
// payment has no client or service.
struct RecentPayment {
  int64_t id = 0;
  std::string client_name, service_name, service_icon;
  double amount = 0;
  std::string method;
  std::optional<std::string> paid_at;  // as stored
};

struct ServiceRevenue {
  std::string service;
  double total = 0;  // unrounded
};

// The figures of the start screen. Amounts and percentages are unrounded
// except the changes, which delta_pct gives to one decimal.
struct Dashboard {
  Date today;
  int64_t total_clients = 0, active_subscriptions = 0, expelled_count = 0;
  int64_t expiring_today = 0, pending_notifications = 0, accounts_count = 0;
  double monthly_revenue = 0, accounts_monthly_cost = 0;
  double mrr = 0, net_margin = 0, churn_pct = 0, arpc = 0;
  std::optional<double> delta_revenue_pct, delta_mrr_pct, delta_margin_pct;
  std::vector<TrendPoint> trend;
  // Ending within the week, soonest first; the critical ones (within three
  // days) are the head of the same list.
  std::vector<ExpiringSubscription> expiring_week, critical_expirations;
  std::vector<RecentPayment> recent_payments;
  std::vector<customers::LoadedAccount> account_renewals;  // due within 30 days
  std::vector<ServiceRevenue> revenue_by_service;          // highest first
};

// The UTC windows of the months that the dashboard of `today` reads, as one
// text: all that the clock's zone brings to its answer.
std::string dashboard_windows(Date today);

// The figures as of `today` (the local date now when absent).
Dashboard dashboard(store::Session& db, std::optional<Date> today = std::nullopt);

}  // namespace kv::insights
