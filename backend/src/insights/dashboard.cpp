#include "insights/dashboard.h"

#include <fmt/format.h>

#include <array>

#include "core/money.h"
#include "customers/accounts_routes.h"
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

using http::Json;

constexpr std::array<const char*, 12> MONTH_LABELS = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr int TREND_MONTHS = 6;
constexpr int WEEK_DAYS = 7;
constexpr int CRITICAL_DAYS = 3;
constexpr int RENEWAL_DAYS = 30;
constexpr int RECENT_PAYMENTS = 8;
constexpr std::string_view NO_NAME = "—";
constexpr std::string_view NO_SERVICE_ICON = "💳";

Json optional_number(std::optional<double> v) { return v ? Json(*v) : Json(nullptr); }

std::string text_or(const SQLite::Column& c, std::string_view fallback) {
  std::string v = store::read_text(c);
  return v.empty() ? std::string(fallback) : v;
}

Date first_of(std::chrono::year_month ym) { return Date{ym / std::chrono::day{1}}; }

struct HeadCounts {
  int64_t clients = 0, active = 0, expelled = 0, expiring_today = 0, pending = 0;
  int64_t clients_with_active = 0, accounts = 0;
  double accounts_cost = 0, income_this_month = 0, income_previous_month = 0;
};

HeadCounts head_counts(store::Session& db, Date today, const PaymentWindow& previous) {
  auto st = db.query(fmt::format(R"(
    SELECT (SELECT COUNT(*) FROM clients WHERE active = 1),
           (SELECT COUNT(*) FROM subscriptions WHERE status = 'active'),
           (SELECT COUNT(*) FROM subscriptions WHERE status = 'expelled'),
           (SELECT COUNT(*) FROM subscriptions WHERE status = 'active' AND end_date = ?),
           (SELECT COUNT(*) FROM notification_logs WHERE status = 'pending'),
           (SELECT COUNT(DISTINCT client_id) FROM subscriptions WHERE status = 'active'),
           (SELECT COUNT(*) FROM service_accounts),
           (SELECT TOTAL({}) FROM service_accounts a),
           (SELECT TOTAL(amount) FROM payments WHERE paid_at >= ?),
           (SELECT TOTAL(amount) FROM payments WHERE paid_at >= ? AND paid_at < ?))",
                                 monthly_cost_sql("a")),
                     format_date(today), payment_window(month_bounds(today).first, today).start,
                     previous.start, previous.end);
  st.executeStep();
  HeadCounts h;
  h.clients = st.getColumn(0).getInt64();
  h.active = st.getColumn(1).getInt64();
  h.expelled = st.getColumn(2).getInt64();
  h.expiring_today = st.getColumn(3).getInt64();
  h.pending = st.getColumn(4).getInt64();
  h.clients_with_active = st.getColumn(5).getInt64();
  h.accounts = st.getColumn(6).getInt64();
  h.accounts_cost = st.getColumn(7).getDouble();
  h.income_this_month = st.getColumn(8).getDouble();
  h.income_previous_month = st.getColumn(9).getDouble();
  return h;
}

// Active subscriptions ending from today to today + WEEK_DAYS, soonest first;
// the critical ones (CRITICAL_DAYS) are copied out of the same rows.
std::pair<Json, Json> expiring_lists(store::Session& db, Date today) {
  auto st = db.query(
      "SELECT s.id, c.name, v.id, v.name, v.icon, v.color, s.end_date, s.price "
      "FROM subscriptions s LEFT JOIN clients c ON c.id = s.client_id "
      "LEFT JOIN services v ON v.id = s.service_id "
      "WHERE s.status = 'active' AND s.end_date >= ? AND s.end_date <= ? "
      "ORDER BY s.end_date, s.id",
      format_date(today), format_date(today + std::chrono::days{WEEK_DAYS}));
  Json week = Json::array(), critical = Json::array();
  while (st.executeStep()) {
    const bool has_service = !st.getColumn(2).isNull();
    const std::string end_date = store::read_text(st.getColumn(6));
    const auto end = customers::read_stored_date(end_date);
    const Json days_left = end ? Json(customers::days_between(today, *end)) : Json(nullptr);
    Json row;
    row["id"] = st.getColumn(0).getInt64();
    row["client_name"] = store::read_text(st.getColumn(1));
    row["service_name"] = store::read_text(st.getColumn(3));
    row["service_icon"] = has_service ? text_or(st.getColumn(4), customers::DEFAULT_SERVICE_ICON)
                                      : std::string(customers::DEFAULT_SERVICE_ICON);
    row["service_color"] = has_service ? text_or(st.getColumn(5), customers::DEFAULT_SERVICE_COLOR)
                                       : std::string(customers::DEFAULT_SERVICE_COLOR);
    row["end_date"] = end ? format_date(*end) : end_date;
    row["days_left"] = days_left;
    row["price"] = st.getColumn(7).isNull() ? Json(nullptr) : Json(st.getColumn(7).getDouble());
    if (end && *end <= today + std::chrono::days{CRITICAL_DAYS}) {
      Json c;
      for (const char* key :
           {"id", "client_name", "service_name", "service_icon", "end_date", "days_left"})
        c[key] = row[key];
      critical.push_back(std::move(c));
    }
    week.push_back(std::move(row));
  }
  return {std::move(week), std::move(critical)};
}

Json recent_payments(store::Session& db) {
  auto st = db.query(
      "SELECT p.id, c.id, c.name, v.id, v.name, v.icon, p.amount, p.method, p.paid_at "
      "FROM payments p LEFT JOIN subscriptions s ON s.id = p.subscription_id "
      "LEFT JOIN clients c ON c.id = s.client_id LEFT JOIN services v ON v.id = s.service_id "
      "ORDER BY p.paid_at DESC, p.id DESC LIMIT ?",
      RECENT_PAYMENTS);
  Json out = Json::array();
  while (st.executeStep()) {
    const bool has_client = !st.getColumn(1).isNull();
    const bool has_service = !st.getColumn(3).isNull();
    Json row;
    row["id"] = st.getColumn(0).getInt64();
    row["client_name"] = has_client ? store::read_text(st.getColumn(2)) : std::string(NO_NAME);
    row["service_name"] = has_service ? store::read_text(st.getColumn(4)) : std::string(NO_NAME);
    row["service_icon"] = has_service ? text_or(st.getColumn(5), customers::DEFAULT_SERVICE_ICON)
                                      : std::string(NO_SERVICE_ICON);
    row["amount"] = st.getColumn(6).getDouble();
    row["method"] = store::read_text(st.getColumn(7));
    row["paid_at"] =
        st.getColumn(8).isNull() ? Json(nullptr) : Json(db_to_iso(st.getColumn(8).getString()));
    out.push_back(std::move(row));
  }
  return out;
}

Json account_renewals(store::Session& db, Date today) {
  customers::AccountSelection sel;
  sel.scope = customers::AccountScope::WithRenewalDate;
  sel.renewal_until = today + std::chrono::days{RENEWAL_DAYS};
  Json out = Json::array();
  for (const customers::LoadedAccount& a : customers::load_accounts(db, sel))
    out.push_back(customers::renewal_entry(a, today));
  return out;
}

Json revenue_by_service(store::Session& db) {
  // Summed per subscription first, in the order of the payments index, so
  // each subscription's service is looked up once rather than per payment.
  auto st = db.query(
      "SELECT v.name, SUM(t.total) AS total "
      "FROM (SELECT subscription_id, SUM(amount) AS total FROM payments "
      "      WHERE subscription_id IS NOT NULL GROUP BY subscription_id) t "
      "JOIN subscriptions s ON s.id = t.subscription_id JOIN services v ON v.id = s.service_id "
      "GROUP BY v.name ORDER BY total DESC, v.name");
  Json out = Json::array();
  while (st.executeStep()) {
    Json row;
    row["service"] = store::read_text(st.getColumn(0));
    row["total"] = round_money(st.getColumn(1).getDouble());
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

std::optional<double> delta_pct(double previous, double current) {
  if (previous <= 0) return current <= 0 ? std::nullopt : std::optional<double>(100.0);
  return round_to((current - previous) / previous * 100.0, 1);
}

Json trend_last_n_months(store::Session& db, int n) {
  const std::chrono::year_month current{std::chrono::year_month_day{local_today()}.year(),
                                        std::chrono::year_month_day{local_today()}.month()};
  Json points = Json::array();
  for (int i = n - 1; i >= 0; --i) {
    const auto [first, last] = month_bounds(first_of(current - std::chrono::months{i}));
    const PaymentWindow w = payment_window(first, last);
    auto st = db.query(
        "SELECT (SELECT TOTAL(amount) FROM payments WHERE paid_at >= ? AND paid_at < ?), "
        "(SELECT COUNT(*) FROM subscriptions WHERE start_date <= ?3 AND end_date >= ?3 "
        "AND status IN ('active', 'expelled'))",
        w.start, w.end, format_date(last));
    st.executeStep();
    Json point;
    point["label"] = MONTH_LABELS[unsigned(std::chrono::year_month_day{first}.month()) - 1];
    point["revenue"] = round_money(st.getColumn(0).getDouble());
    point["active"] = st.getColumn(1).getInt64();
    points.push_back(std::move(point));
  }
  return points;
}

Json dashboard(store::Session& db) {
  const Date today = local_today();
  const auto [first, last] = month_bounds(today);
  const auto [prev_first, prev_last] = month_bounds(first - std::chrono::days{1});
  const HeadCounts h = head_counts(db, today, payment_window(prev_first, prev_last));
  const FinanceFigures cur = summary_figures(db, first, last);
  const FinanceFigures prev = summary_figures(db, prev_first, prev_last);
  auto [week, critical] = expiring_lists(db, today);

  Json out;
  out["total_clients"] = h.clients;
  out["active_subscriptions"] = h.active;
  out["expelled_count"] = h.expelled;
  out["expiring_today"] = h.expiring_today;
  out["monthly_revenue"] = round_money(h.income_this_month);
  out["pending_notifications"] = h.pending;
  out["accounts_monthly_cost"] = round_money(h.accounts_cost);
  out["accounts_count"] = h.accounts;
  out["mrr"] = round_money(cur.mrr);
  out["net_margin"] = round_money(cur.margen);
  out["churn_pct"] = round_money(cur.churn_pct);
  out["arpc"] = h.clients_with_active > 0
                    ? round_money(h.income_this_month / double(h.clients_with_active))
                    : 0.0;
  out["delta_revenue_pct"] =
      optional_number(delta_pct(h.income_previous_month, h.income_this_month));
  out["delta_mrr_pct"] = optional_number(delta_pct(prev.mrr, cur.mrr));
  out["delta_margin_pct"] = optional_number(delta_pct(prev.margen, cur.margen));
  out["trend"] = trend_last_n_months(db, TREND_MONTHS);
  out["expiring_week"] = std::move(week);
  out["recent_payments"] = recent_payments(db);
  out["account_renewals"] = account_renewals(db, today);
  out["revenue_by_service"] = revenue_by_service(db);
  out["critical_expirations"] = std::move(critical);
  return out;
}

}  // namespace kv::insights
