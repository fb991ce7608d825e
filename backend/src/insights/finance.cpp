#include "insights/finance.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/money.h"
#include "customers/accounts.h"

// Implementation notes.
// Payments are stored with a UTC timestamp while ranges are local dates, so a
// range becomes the UTC instants its local days cover (payment_window); a
// payment made at 22:00 on the last evening of a month in Chile belongs to
// that month, not to the next one. The stored form is fixed width, so the
// window is compared as text and an index on paid_at serves it.
//
// The account cost rule (cycle months, a missing amount as 0, an empty or
// unknown cycle as one month) is written once as an SQL expression built from
// the cycle table of the accounts, so that a sum over accounts stays one
// aggregate query. The subscription figures (active count, MRR, expelled
// since the month began) come from one pass over the active and expelled
// subscriptions; the MRR contribution of a period is worked out per row in
// the same statement, and the dashboard's two months share that pass.

namespace kv::insights {

namespace {

int64_t calendar_months_touched(Date from, Date to) {
  if (to < from) return 0;
  const std::chrono::year_month_day a{from}, b{to};
  return (int(b.year()) - int(a.year())) * 12 +
         (int(unsigned(b.month())) - int(unsigned(a.month()))) + 1;
}

// The MRR contribution of one subscription row with `price` and `days` (its
// period in days, at least 1; NULL when a date is missing, which makes the
// contribution NULL, and TOTAL skips it like a 0).
constexpr const char* MRR_CONTRIBUTION = R"(
  CASE WHEN price > 0 THEN
    CASE WHEN days <= 45 THEN price
         WHEN days <= 100 THEN price / 3.0
         WHEN days <= 200 THEN price / 6.0
         ELSE price * 30.0 / days END
  END)";

ServiceIncome read_service_income(const SQLite::Statement& st) {
  ServiceIncome s;
  s.service_id = st.getColumn("service_id").getInt64();
  s.name = store::read_text(st.getColumn("name"));
  s.icon = store::read_text_or(st.getColumn("icon"), customers::DEFAULT_SERVICE_ICON);
  s.color = store::read_text_or(st.getColumn("color"), customers::DEFAULT_SERVICE_COLOR);
  s.payments = st.getColumn("payments").getInt64();
  s.revenue = st.getColumn("revenue").getDouble();
  return s;
}

std::vector<ServiceIncome> by_service(store::Session& db, const PaymentWindow& w) {
  auto st = db.query(R"(
    SELECT v.id AS service_id, v.name AS name, v.icon AS icon, v.color AS color,
           COALESCE(p.n, 0) AS payments, COALESCE(p.total, 0.0) AS revenue
    FROM services v
    LEFT JOIN (SELECT s.service_id AS service_id, COUNT(*) AS n, SUM(pay.amount) AS total
               FROM payments pay JOIN subscriptions s ON s.id = pay.subscription_id
               WHERE pay.paid_at >= ? AND pay.paid_at < ?
               GROUP BY s.service_id) p ON p.service_id = v.id
    WHERE EXISTS (SELECT 1 FROM subscriptions s WHERE s.service_id = v.id)
    ORDER BY revenue DESC, v.id)",
                     w.start, w.end);
  std::vector<ServiceIncome> out;
  while (st.executeStep()) out.push_back(read_service_income(st));
  return out;
}

// The income of the window.
double read_income(const SQLite::Statement& st) { return st.getColumn("income").getDouble(); }

// The monthly cost of the accounts that subscriptions of the range use.
double read_account_cost(const SQLite::Statement& st) {
  return st.getColumn("monthly_cost").getDouble();
}

}  // namespace

std::pair<Date, Date> month_bounds(Date day) {
  const std::chrono::year_month_day ymd{day};
  const Date first{ymd.year() / ymd.month() / std::chrono::day{1}};
  const Date last{ymd.year() / ymd.month() / std::chrono::last};
  return {first, last};
}

PaymentWindow payment_window(Date first, Date last) {
  const std::string start = format_db_timestamp(local_day_utc_bounds(first).first);
  if (last < first) return {start, start};
  return {start, format_db_timestamp(local_day_utc_bounds(last).second)};
}

std::string monthly_cost_sql(std::string_view a) {
  std::string cycles;
  for (const customers::CostCycle& c : customers::COST_CYCLE_MONTHS)
    cycles += fmt::format(" WHEN '{}' THEN {}", c.name, c.months);
  return fmt::format(
      "(COALESCE({0}.monthly_cost, 0) * 1.0 / CASE COALESCE(NULLIF({0}.cost_cycle, "
      "''), '{1}'){2} ELSE 1 END)",
      a, customers::DEFAULT_COST_CYCLE, cycles);
}

std::pair<Date, Date> parse_range(const std::optional<std::string>& from,
                                  const std::optional<std::string>& to) {
  if (from && to) {
    const auto f = parse_date(*from), t = parse_date(*to);
    if (f && t) return {*f, *t};
  }
  return month_bounds(local_today());
}

SubscriptionFigures subscription_figures(store::Session& db,
                                         const std::vector<Date>& month_starts) {
  std::string expelled;
  for (size_t i = 0; i < month_starts.size(); ++i)
    expelled += fmt::format(
        ",\n COUNT(*) FILTER (WHERE status = 'expelled' AND end_date >= ?{}) AS expelled_{}", i + 1,
        i);
  auto st = db.query(fmt::format(R"(
      SELECT COUNT(*) FILTER (WHERE status = 'active') AS active,
             TOTAL(CASE WHEN status = 'active' THEN {} END) AS mrr{}
      FROM (SELECT status, price, end_date,
                   MAX(1, julianday(end_date) - julianday(start_date)) AS days
            FROM subscriptions WHERE status IN ('active', 'expelled')))",
                                 MRR_CONTRIBUTION, expelled));
  for (size_t i = 0; i < month_starts.size(); ++i)
    st.bind(int(i + 1), format_date(month_starts[i]));
  st.executeStep();
  SubscriptionFigures f;
  f.active_subscriptions = st.getColumn("active").getInt64();
  f.mrr = st.getColumn("mrr").getDouble();
  for (size_t i = 0; i < month_starts.size(); ++i)
    f.expelled_since.push_back(st.getColumn(fmt::format("expelled_{}", i).c_str()).getInt64());
  return f;
}

FinanceFigures summary_figures(store::Session& db, Date from, Date to,
                               const SubscriptionFigures& subs, size_t month_index) {
  FinanceFigures f;
  f.from = from;
  f.to = to;
  f.months_in_range = std::max<int64_t>(0, (to - from).count() + 1) / 30.0;
  f.calendar_months_touched = calendar_months_touched(from, to);

  const PaymentWindow window = payment_window(from, to);
  {
    auto st =
        db.query("SELECT TOTAL(amount) AS income FROM payments WHERE paid_at >= ? AND paid_at < ?",
                 window.start, window.end);
    st.executeStep();
    f.ingresos = read_income(st);
  }
  {
    // Per account, in id order: one probe of its subscriptions by the
    // account index, which stops at the first one in use during the range
    // (the unary + keeps the planner off the status and date indexes, which
    // would walk the range's subscriptions once per account).
    auto st = db.query(
        fmt::format("SELECT TOTAL({}) AS monthly_cost FROM service_accounts a WHERE EXISTS ("
                    "SELECT 1 FROM subscriptions s WHERE s.account_id = a.id AND +s.status IN "
                    "('active', 'expelled') AND +s.start_date <= ? AND +s.end_date >= ?)",
                    monthly_cost_sql("a")),
        format_date(to), format_date(from));
    st.executeStep();
    f.monthly_recurring_cost = read_account_cost(st);
  }
  f.costo = f.monthly_recurring_cost * double(f.calendar_months_touched);
  f.margen = f.ingresos - f.costo;
  f.active_subscriptions = subs.active_subscriptions;
  f.mrr = subs.mrr;
  f.expelled_this_month = subs.expelled_since.at(month_index);
  f.margen_proyectado = f.mrr - f.costo;
  f.margen_pct = f.ingresos > 0 ? f.margen / f.ingresos * 100.0 : 0.0;
  const int64_t churn_base = f.active_subscriptions + f.expelled_this_month;
  f.churn_pct = churn_base > 0 ? double(f.expelled_this_month) / double(churn_base) * 100.0 : 0.0;
  return f;
}

FinanceFigures summary_figures(store::Session& db, Date from, Date to) {
  return summary_figures(db, from, to, subscription_figures(db, {month_bounds(from).first}), 0);
}

FinanceSummary summary(store::Session& db, Date from, Date to) {
  FinanceSummary out;
  out.figures = summary_figures(db, from, to);
  out.by_service = by_service(db, payment_window(from, to));
  return out;
}

}  // namespace kv::insights
