#include "insights/monthly_report.h"

#include <fmt/format.h>

#include "core/money.h"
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

constexpr const char* HEADER =
    "cliente,whatsapp,servicio,cuenta_alias,start_date,end_date,status,precio,costo_cuenta_mes,"
    "pagado_en_mes,metodo_pago\r\n";

constexpr const char* ROWS = R"(
  SELECT c.name, c.whatsapp, v.name, a.alias, s.start_date, s.end_date, s.status, s.price,
         a.id, a.monthly_cost,
         (SELECT TOTAL(p.amount) FROM payments p
          WHERE p.subscription_id = s.id AND p.paid_at >= ?1 AND p.paid_at < ?2),
         (SELECT group_concat(DISTINCT p.method) FROM payments p
          WHERE p.subscription_id = s.id AND p.paid_at >= ?1 AND p.paid_at < ?2)
  FROM subscriptions s
  LEFT JOIN clients c ON c.id = s.client_id
  LEFT JOIN services v ON v.id = s.service_id
  LEFT JOIN service_accounts a ON a.id = s.account_id
  WHERE s.start_date <= ?3 AND s.end_date >= ?4)";

std::string money_text(double value) { return fmt::format("{:.2f}", round_money(value)); }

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

std::string report_file_name(ReportMonth m) {
  return fmt::format("kavorin-{:04d}-{:02d}.csv", m.year, m.month);
}

std::string csv_field(std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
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
}

MonthlyReport::~MonthlyReport() { close(); }

void MonthlyReport::close() {
  rows_.reset();  // before the session that owns its connection
  session_.reset();
}

bool MonthlyReport::next_line(std::string& line) {
  line.clear();
  if (!header_sent_) {
    header_sent_ = true;
    line = HEADER;
    return true;
  }
  if (!rows_ || !rows_->executeStep()) {
    close();
    return false;
  }
  SQLite::Statement& r = *rows_;
  const bool has_account = !r.getColumn(8).isNull();
  const std::string fields[] = {
      store::read_text(r.getColumn(0)),
      store::read_text(r.getColumn(1)),
      store::read_text(r.getColumn(2)),
      has_account ? store::read_text(r.getColumn(3)) : std::string(),
      store::read_text(r.getColumn(4)),
      store::read_text(r.getColumn(5)),
      store::read_text(r.getColumn(6)),
      money_text(real_or_zero(r.getColumn(7))),
      money_text(has_account ? real_or_zero(r.getColumn(9)) : 0.0),
      money_text(r.getColumn(10).getDouble()),
      store::read_text(r.getColumn(11)),
  };
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (i > 0) line += ',';
    line += csv_field(fields[i]);
  }
  line += "\r\n";
  return true;
}

}  // namespace kv::insights
