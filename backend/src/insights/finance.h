// The finance unit: income, account costs, margin, recurring revenue and
// churn over a range of local dates, with the per-service breakdown, and the
// date windows the insights share (the bounds of a month, the stored-UTC
// window of payments made on a range of local days). Every figure is one
// aggregate query in the caller's session; nothing is kept between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "store/session.h"

namespace kv::insights {

// The first and last day of the month of `day`.
std::pair<Date, Date> month_bounds(Date day);

// The stored forms of the UTC instants [start, end) that the local days from
// `first` to `last` cover; an empty window (start == end) when `last` is
// before `first`. Payment timestamps are compared with it as stored text.
struct PaymentWindow {
  std::string start, end;
};
PaymentWindow payment_window(Date first, Date last);

// The SQL expression of an account's monthly equivalent cost over the
// service_accounts columns of `alias` (the rule of monthly_equivalent_cost).
std::string monthly_cost_sql(std::string_view alias);

// The query's `from` and `to` as two dates: both parsed when both are ISO
// dates, else the current local month. Never fails; the order is not checked.
std::pair<Date, Date> parse_range(const std::optional<std::string>& from,
                                  const std::optional<std::string>& to);

// The figures of a range, unrounded.
struct FinanceFigures {
  Date from, to;
  double months_in_range = 0;
  int64_t calendar_months_touched = 0;
  // The income of the range; the monthly cost of the accounts in use, that
  // cost over the calendar months touched, and the income less it.
  double ingresos = 0, monthly_recurring_cost = 0, costo = 0, margen = 0;
  // The recurring revenue of the active subscriptions, less the cost, and the
  // margin as a share of the income.
  double mrr = 0, margen_proyectado = 0, margen_pct = 0;
  int64_t expelled_this_month = 0, active_subscriptions = 0;
  double churn_pct = 0;
};
FinanceFigures summary_figures(store::Session& db, Date from, Date to);

// What the figures of every range read of the subscriptions, in one pass:
// the active count and their recurring revenue (whatever the range), and
// per month start the expelled whose end date is on or after it.
struct SubscriptionFigures {
  int64_t active_subscriptions = 0;
  double mrr = 0;
  std::vector<int64_t> expelled_since;
};
SubscriptionFigures subscription_figures(store::Session& db, const std::vector<Date>& month_starts);

// The figures of a range whose month start is month_starts[month_index] of
// `subs`.
FinanceFigures summary_figures(store::Session& db, Date from, Date to,
                               const SubscriptionFigures& subs, size_t month_index);

// The income of one service over the range: every service that has
// subscriptions, also without payments; the icon and colour fall back to the
// defaults.
struct ServiceIncome {
  int64_t service_id = 0;
  std::string name, icon, color;
  int64_t payments = 0;
  double revenue = 0;  // unrounded
};

// The figures of the range and its per-service income, highest first.
struct FinanceSummary {
  FinanceFigures figures;
  std::vector<ServiceIncome> by_service;
};
FinanceSummary summary(store::Session& db, Date from, Date to);

}  // namespace kv::insights
