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

#include "core/clock.h"
#include "http/errors.h"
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
  double ingresos = 0;
  double monthly_recurring_cost = 0;
  double costo = 0;
  double margen = 0;
  double mrr = 0;
  double margen_proyectado = 0;
  double margen_pct = 0;
  int64_t expelled_this_month = 0;
  int64_t active_subscriptions = 0;
  double churn_pct = 0;
};
FinanceFigures summary_figures(store::Session& db, Date from, Date to);

// The summary object: the figures, each amount and percentage rounded once to
// two decimals, and `by_service`.
http::Json summary(store::Session& db, Date from, Date to);

}  // namespace kv::insights
