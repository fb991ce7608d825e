/*
 * Builds the start screen's figures from a series of reads in one session. dashboard() drives it:
 * it fixes the day, runs the head counts, takes two months of finance figures that share one
 * subscription pass, then adds the lists, the trend and the revenue per service. Most queries are
 * paired with a small reader that fetches columns by alias, so an alias and its reader must change
 * together. The head counts come before the ratios and changes, which divide by or compare with
 * what they return.
 */
#include "insights/dashboard.h"

#include <fmt/format.h>

#include <array>

#include "core/money.h"
#include "insights/finance.h"

// Implementation notes.
// The head counts and the month's incomes are scalar subqueries of one
// statement; the recurring revenue, margin and churn come from the finance
// figures of the current and the previous month (without the per-service
// breakdown, which the dashboard does not show). Changes are worked out from
// the unrounded figures and rounded once. Months step back with calendar
// arithmetic on year and month, so January minus one is December of the year
// before. The "critical" list is the head of the week's list (the same rows
// in the same order, three days instead of seven).

namespace kv::insights {

namespace {

constexpr std::array<const char*, 12> MONTH_LABELS = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
// Also sets how many months dashboard_windows() lists. It must stay at 2 or more for that text to
// cover the previous month, which dashboard() reads as well.
constexpr int TREND_MONTHS = 6;
constexpr int WEEK_DAYS = 7;
// Must not exceed WEEK_DAYS, because the critical rows are picked from those the week's query
// returns.
constexpr int CRITICAL_DAYS = 3;
constexpr int RENEWAL_DAYS = 30;
constexpr int RECENT_PAYMENTS = 8;
constexpr std::string_view NO_NAME = "—";
// Shown only when a payment leads to no service; a service that merely lacks an icon gets
// DEFAULT_SERVICE_ICON.
constexpr std::string_view NO_SERVICE_ICON = "💳";

// Day 1 exists in every month, so stepping a year_month and coming back through here can't give an
// invalid date, as keeping day 31 could.
Date first_of(std::chrono::year_month ym) { return Date{ym / std::chrono::day{1}}; }

// What the head counts statement gives beyond the dashboard's own figures:
// the bases of the average per client and of the change in income.
struct IncomeBases {
  // Clients with at least one active subscription, whatever their own active flag says, so this
  // can differ from total_clients.
  int64_t clients_with_active = 0;
  double income_previous_month = 0;
};

// Expects a statement already stepped onto its row. Part of the row goes into `d`; the rest is
// returned because Dashboard has no field for it.
IncomeBases read_head_counts(const SQLite::Statement& st, Dashboard& d) {
  d.total_clients = st.getColumn("clients").getInt64();
  d.active_subscriptions = st.getColumn("active").getInt64();
  d.expelled_count = st.getColumn("expelled").getInt64();
  d.expiring_today = st.getColumn("expiring_today").getInt64();
  d.pending_notifications = st.getColumn("pending").getInt64();
  d.accounts_count = st.getColumn("accounts").getInt64();
  d.accounts_monthly_cost = st.getColumn("accounts_cost").getDouble();
  d.monthly_revenue = st.getColumn("income_this_month").getDouble();
  return {st.getColumn("clients_with_active").getInt64(),
          st.getColumn("income_previous_month").getDouble()};
}

IncomeBases head_counts(store::Session& db, Date today, const PaymentWindow& previous,
                        Dashboard& out) {
  // The values bind by position: today, the start of this month, then both ends of the previous
  // one. This month's income has no upper bound, so only the start of its window is used. TOTAL
  // gives 0.0 over no rows, where SUM would give NULL.
  auto st = db.query(fmt::format(R"(
    SELECT (SELECT COUNT(*) FROM clients WHERE active = 1) AS clients,
           (SELECT COUNT(*) FROM subscriptions WHERE status = 'active') AS active,
           (SELECT COUNT(*) FROM subscriptions WHERE status = 'expelled') AS expelled,
           (SELECT COUNT(*) FROM subscriptions WHERE status = 'active' AND end_date = ?)
             AS expiring_today,
           (SELECT COUNT(*) FROM notification_logs WHERE status = 'pending') AS pending,
           (SELECT COUNT(*) FROM clients c WHERE EXISTS (
              SELECT 1 FROM subscriptions s WHERE s.client_id = c.id AND s.status = 'active'))
             AS clients_with_active,
           (SELECT COUNT(*) FROM service_accounts) AS accounts,
           (SELECT TOTAL({}) FROM service_accounts a) AS accounts_cost,
           (SELECT TOTAL(amount) FROM payments WHERE paid_at >= ?) AS income_this_month,
           (SELECT TOTAL(amount) FROM payments WHERE paid_at >= ? AND paid_at < ?)
             AS income_previous_month)",
                                 monthly_cost_sql("a")),
                     format_date(today), payment_window(month_bounds(today).first, today).start,
                     previous.start, previous.end);
  // A SELECT of scalar subqueries without a FROM gives exactly one row, even on empty tables, so
  // the result of the step needs no check.
  st.executeStep();
  return read_head_counts(st, out);
}

ExpiringSubscription read_expiring(const SQLite::Statement& st, Date today) {
  ExpiringSubscription e;
  e.id = st.getColumn("id").getInt64();
  e.client_name = store::read_text(st.getColumn("client_name"));
  e.service_name = store::read_text(st.getColumn("service_name"));
  // A missing service reads as NULL icon and colour: the defaults too.
  e.service_icon =
      store::read_text_or(st.getColumn("service_icon"), customers::DEFAULT_SERVICE_ICON);
  e.service_color =
      store::read_text_or(st.getColumn("service_color"), customers::DEFAULT_SERVICE_COLOR);
  e.end_date = store::read_text(st.getColumn("end_date"));
  // A readable date is rewritten in the standard form and gets days_left; any other text stays as
  // stored, with days_left empty.
  if (const auto end = customers::read_stored_date(e.end_date)) {
    e.end_date = format_date(*end);
    e.days_left = customers::days_between(today, *end);
  }
  // A NULL price stays empty, which keeps it distinct from a price of 0.
  if (const SQLite::Column price = st.getColumn("price"); !price.isNull())
    e.price = price.getDouble();
  return e;
}

// Active subscriptions ending from today to today + WEEK_DAYS, soonest first;
// the critical ones (CRITICAL_DAYS) are copied out of the same rows.
void expiring_lists(store::Session& db, Date today, Dashboard& out) {
  // Both ends are inclusive: on 10 March the list runs from the 10th to the 17th. The LEFT JOINs
  // keep a subscription whose client or service row is missing, and the id settles the order
  // within a day.
  auto st = db.query(
      "SELECT s.id AS id, c.name AS client_name, v.name AS service_name, "
      "v.icon AS service_icon, v.color AS service_color, s.end_date AS end_date, "
      "s.price AS price "
      "FROM subscriptions s LEFT JOIN clients c ON c.id = s.client_id "
      "LEFT JOIN services v ON v.id = s.service_id "
      "WHERE s.status = 'active' AND s.end_date >= ? AND s.end_date <= ? "
      "ORDER BY s.end_date, s.id",
      format_date(today), format_date(today + std::chrono::days{WEEK_DAYS}));
  while (st.executeStep()) {
    ExpiringSubscription e = read_expiring(st, today);
    // A row without days_left can't be critical but stays in the week's list. The copy must come
    // before the move below, which empties `e`.
    if (e.days_left && *e.days_left <= CRITICAL_DAYS) out.critical_expirations.push_back(e);
    out.expiring_week.push_back(std::move(e));
  }
}

RecentPayment read_recent_payment(const SQLite::Statement& st) {
  // These ids come from the joined tables, not from the payment, so they are NULL both for a
  // payment without a subscription and for one whose client or service no longer exists.
  const bool has_client = !st.getColumn("client_id").isNull();
  const bool has_service = !st.getColumn("service_id").isNull();
  RecentPayment p;
  p.id = st.getColumn("id").getInt64();
  p.client_name = has_client ? store::read_text(st.getColumn("client_name")) : std::string(NO_NAME);
  p.service_name =
      has_service ? store::read_text(st.getColumn("service_name")) : std::string(NO_NAME);
  p.service_icon = has_service ? store::read_text_or(st.getColumn("service_icon"),
                                                     customers::DEFAULT_SERVICE_ICON)
                               : std::string(NO_SERVICE_ICON);
  p.amount = st.getColumn("amount").getDouble();
  p.method = store::read_text(st.getColumn("method"));
  p.paid_at = store::read_optional_text(st.getColumn("paid_at"));
  return p;
}

std::vector<RecentPayment> recent_payments(store::Session& db) {
  // The id breaks ties between equal timestamps, so the rows kept by the LIMIT are stable. SQLite
  // sorts NULL lowest, which puts payments without paid_at last here.
  auto st = db.query(
      "SELECT p.id AS id, c.id AS client_id, c.name AS client_name, v.id AS service_id, "
      "v.name AS service_name, v.icon AS service_icon, p.amount AS amount, p.method AS method, "
      "p.paid_at AS paid_at "
      "FROM payments p LEFT JOIN subscriptions s ON s.id = p.subscription_id "
      "LEFT JOIN clients c ON c.id = s.client_id LEFT JOIN services v ON v.id = s.service_id "
      "ORDER BY p.paid_at DESC, p.id DESC LIMIT ?",
      RECENT_PAYMENTS);
  std::vector<RecentPayment> out;
  while (st.executeStep()) out.push_back(read_recent_payment(st));
  return out;
}

std::vector<customers::LoadedAccount> account_renewals(store::Session& db, Date today) {
  customers::AccountSelection sel;
  sel.scope = customers::AccountScope::WithRenewalDate;
  sel.renewal_until = today + std::chrono::days{RENEWAL_DAYS};
  return customers::load_accounts(db, sel);
}

ServiceRevenue read_service_revenue(const SQLite::Statement& st) {
  return {store::read_text(st.getColumn("service")), st.getColumn("total").getDouble()};
}

// Covers payments of all dates. The inner joins drop payments that lead to no service, and
// grouping by name merges services that share one: subscriptions totalling 30 and 20 under the
// same name give one row of 50.
std::vector<ServiceRevenue> revenue_by_service(store::Session& db) {
  // Summed per subscription first, in the order of the payments index, so
  // each subscription's service is looked up once rather than per payment.
  auto st = db.query(
      "SELECT v.name AS service, SUM(t.total) AS total "
      "FROM (SELECT subscription_id, SUM(amount) AS total FROM payments "
      "      WHERE subscription_id IS NOT NULL GROUP BY subscription_id) t "
      "JOIN subscriptions s ON s.id = t.subscription_id JOIN services v ON v.id = s.service_id "
      "GROUP BY v.name ORDER BY total DESC, v.name");
  std::vector<ServiceRevenue> out;
  while (st.executeStep()) out.push_back(read_service_revenue(st));
  return out;
}

// A trend point's label and income; its active count comes apart.
TrendPoint read_trend_point(const SQLite::Statement& st, Date first) {
  TrendPoint p;
  // Months count from 1 and the array from 0: March is 3 and reads index 2, "mar".
  p.label = MONTH_LABELS[unsigned(std::chrono::year_month_day{first}.month()) - 1];
  p.revenue = st.getColumn("revenue").getDouble();
  return p;
}

}  // namespace

// A previous value of 0 or less never becomes the divisor, which would divide by zero or flip the
// sign. From 200 to 250 gives 25.0, from 0 to 50 gives 100.0, and from 80 to -20 gives -125.0.
std::optional<double> delta_pct(double previous, double current) {
  if (previous <= 0) return current <= 0 ? std::nullopt : std::optional<double>(100.0);
  return round_to((current - previous) / previous * 100.0, 1);
}

std::vector<TrendPoint> trend_last_n_months(store::Session& db, int n, std::optional<Date> day) {
  const std::chrono::year_month_day today{day.value_or(local_today())};
  const std::chrono::year_month current{today.year(), today.month()};
  // The months' incomes from the payments index, their active counts from
  // one pass over the subscriptions.
  std::vector<TrendPoint> points;
  std::vector<std::string> last_days;
  // Counting down puts the oldest month first: n = 6 in March 2024 runs from October 2023 to March
  // 2024. `points` and `last_days` grow together, so one index serves both below.
  for (int i = n - 1; i >= 0; --i) {
    const auto [first, last] = month_bounds(first_of(current - std::chrono::months{i}));
    const PaymentWindow w = payment_window(first, last);
    auto st =
        db.query("SELECT TOTAL(amount) AS revenue FROM payments WHERE paid_at >= ? AND paid_at < ?",
                 w.start, w.end);
    st.executeStep();
    points.push_back(read_trend_point(st, first));
    last_days.push_back(format_date(last));
  }
  // Without months (n of 0 or less) the SELECT below would have an empty column list and fail to
  // prepare.
  if (points.empty()) return points;
  std::string counts;
  // Each month becomes one column that uses its numbered parameter twice, so its last day is bound
  // once. For the current month that day may lie ahead: a subscription ending on 20 March doesn't
  // count for March.
  for (size_t i = 0; i < points.size(); ++i)
    counts += fmt::format("{0}COUNT(*) FILTER (WHERE start_date <= ?{1} AND end_date >= ?{1})",
                          i == 0 ? "" : ", ", i + 1);
  auto st =
      db.query("SELECT " + counts + " FROM subscriptions WHERE status IN ('active', 'expelled')");
  // SQLite numbers parameters from 1 and result columns from 0, so month i is bound at i + 1 and
  // read at i.
  for (size_t i = 0; i < last_days.size(); ++i) st.bind(int(i + 1), last_days[i]);
  st.executeStep();
  for (size_t i = 0; i < points.size(); ++i) points[i].active = st.getColumn(int(i)).getInt64();
  return points;
}

// Reads no data. Two days give the same text when their six windows are the same, so the text
// changes with the month or with the zone's offset at a window's edge. It runs newest first,
// unlike the trend.
std::string dashboard_windows(Date today) {
  const std::chrono::year_month_day t{today};
  const std::chrono::year_month current{t.year(), t.month()};
  std::string out;
  for (int i = 0; i < TREND_MONTHS; ++i) {
    const auto [first, last] = month_bounds(first_of(current - std::chrono::months{i}));
    const PaymentWindow w = payment_window(first, last);
    out += w.start + w.end;
  }
  return out;
}

Dashboard dashboard(store::Session& db, std::optional<Date> today) {
  Dashboard d;
  d.today = today.value_or(local_today());
  const auto [first, last] = month_bounds(d.today);
  // One day before the 1st always falls in the previous month, whatever its length: 1 March 2024
  // leads to 29 February, and so to 1 and 29 February.
  const auto [prev_first, prev_last] = month_bounds(first - std::chrono::days{1});
  const IncomeBases base = head_counts(db, d.today, payment_window(prev_first, prev_last), d);
  // The position of a month start in this list is the index passed to summary_figures() below: 0
  // for the current month, 1 for the previous. A start left out would make its lookup throw.
  const SubscriptionFigures subs = subscription_figures(db, {first, prev_first});
  const FinanceFigures cur = summary_figures(db, first, last, subs, 0);
  const FinanceFigures prev = summary_figures(db, prev_first, prev_last, subs, 1);
  expiring_lists(db, d.today, d);

  d.mrr = cur.mrr;
  d.net_margin = cur.margen;
  d.churn_pct = cur.churn_pct;
  // Averages over clients with an active subscription rather than all clients: an income of 900
  // over 30 of them gives 30.0, and none gives 0.
  d.arpc =
      base.clients_with_active > 0 ? d.monthly_revenue / double(base.clients_with_active) : 0.0;
  d.delta_revenue_pct = delta_pct(base.income_previous_month, d.monthly_revenue);
  d.delta_mrr_pct = delta_pct(prev.mrr, cur.mrr);
  d.delta_margin_pct = delta_pct(prev.margen, cur.margen);
  // Passes the day fixed above instead of letting the trend read the clock, so all parts agree
  // even if midnight passes during the call.
  d.trend = trend_last_n_months(db, TREND_MONTHS, d.today);
  d.recent_payments = recent_payments(db);
  d.account_renewals = account_renewals(db, d.today);
  d.revenue_by_service = revenue_by_service(db);
  return d;
}

}  // namespace kv::insights
