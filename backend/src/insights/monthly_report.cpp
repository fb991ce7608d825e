#include "insights/monthly_report.h"

#include "http/errors.h"
#include "insights/finance.h"

// Implementation notes.
// The query reads the subscriptions in the order the table gives them and
// works out each one's payments of the month with two correlated subqueries
// (sum, distinct methods) on the payments index by subscription, so SQLite
// never gathers the month into a sorter or a temporary table: each step reads
// one row. The session is a reading one: the whole report comes from one
// snapshot of the database, however long the sending takes.

namespace kv::insights {

namespace {

constexpr const char* ROWS = R"(
  SELECT c.name AS client_name, c.whatsapp AS client_whatsapp, v.name AS service_name,
         a.alias AS account_alias, s.start_date AS start_date, s.end_date AS end_date,
         s.status AS status, s.price AS price, a.monthly_cost AS account_monthly_cost,
         (SELECT TOTAL(p.amount) FROM payments p
          WHERE p.subscription_id = s.id AND p.paid_at >= ?1 AND p.paid_at < ?2)
           AS paid_in_month,
         (SELECT group_concat(DISTINCT p.method) FROM payments p
          WHERE p.subscription_id = s.id AND p.paid_at >= ?1 AND p.paid_at < ?2)
           AS payment_methods
  FROM subscriptions s
  LEFT JOIN clients c ON c.id = s.client_id
  LEFT JOIN services v ON v.id = s.service_id
  LEFT JOIN service_accounts a ON a.id = s.account_id
  WHERE s.start_date <= ?3 AND s.end_date >= ?4)";

double real_or_zero(const SQLite::Column& c) { return c.isNull() ? 0.0 : c.getDouble(); }

}  // namespace

ReportMonth report_month(std::optional<int64_t> year, std::optional<int64_t> month) {
  const std::chrono::year_month_day today{local_today()};
  const int64_t y = year && *year != 0 ? *year : int(today.year());
  const int64_t m = month && *month != 0 ? *month : unsigned(today.month());
  if (m < 1 || m > 12 || y < 2000 || y > 2100)
    throw http::HttpError(400, "Año o mes fuera de rango");
  return {int(y), unsigned(m)};
}

MonthlyReport::MonthlyReport(ReportMonth m)
    : session_(std::make_unique<store::Session>(store::SessionMode::Read)) {
  const auto [first, last] =
      month_bounds(Date{std::chrono::year{m.year} / std::chrono::month{m.month} / 1});
  const PaymentWindow window = payment_window(first, last);
  rows_ = std::make_unique<SQLite::Statement>(session_->db(), ROWS);
  rows_->bind(1, window.start);
  rows_->bind(2, window.end);
  rows_->bind(3, format_date(last));
  rows_->bind(4, format_date(first));
  const SQLite::Statement& r = *rows_;
  columns_ = {r.getColumnIndex("client_name"),
              r.getColumnIndex("client_whatsapp"),
              r.getColumnIndex("service_name"),
              r.getColumnIndex("account_alias"),
              r.getColumnIndex("start_date"),
              r.getColumnIndex("end_date"),
              r.getColumnIndex("status"),
              r.getColumnIndex("price"),
              r.getColumnIndex("account_monthly_cost"),
              r.getColumnIndex("paid_in_month"),
              r.getColumnIndex("payment_methods")};
}

MonthlyReport::~MonthlyReport() { close(); }

void MonthlyReport::close() {
  rows_.reset();  // before the session that owns its connection
  session_.reset();
}

bool MonthlyReport::next_row(ReportRow& row) {
  if (!rows_ || !rows_->executeStep()) {
    close();
    return false;
  }
  const SQLite::Statement& r = *rows_;
  const Columns& c = columns_;
  row.client_name = store::read_text(r.getColumn(c.client_name));
  row.client_whatsapp = store::read_text(r.getColumn(c.client_whatsapp));
  row.service_name = store::read_text(r.getColumn(c.service_name));
  row.account_alias = store::read_text(r.getColumn(c.account_alias));
  row.start_date = store::read_text(r.getColumn(c.start_date));
  row.end_date = store::read_text(r.getColumn(c.end_date));
  row.status = store::read_text(r.getColumn(c.status));
  row.price = real_or_zero(r.getColumn(c.price));
  row.account_monthly_cost = real_or_zero(r.getColumn(c.account_monthly_cost));
  row.paid_in_month = r.getColumn(c.paid_in_month).getDouble();
  row.payment_methods = store::read_text(r.getColumn(c.payment_methods));
  return true;
}

}  // namespace kv::insights
