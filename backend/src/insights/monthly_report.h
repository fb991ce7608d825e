// The monthly report: one row per subscription whose period overlaps a
// calendar month, with what was paid for it during that month. A report reads
// its rows from a statement of its own session while the answer is being
// sent, one row at a time, so its memory does not grow with the month. A
// report belongs to one thread at a time (the one sending the answer).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "store/session.h"

namespace kv::insights {

struct ReportMonth {
  int year = 0;
  unsigned month = 0;
};

// The month of the query: an absent or 0 year or month is the current one.
// Throws HttpError 400 "Año o mes fuera de rango" unless the month is 1..12
// and the year 2000..2100.
ReportMonth report_month(std::optional<int64_t> year, std::optional<int64_t> month);

// One subscription of the month. Texts are as stored ("" for NULL, and for
// the account's when there is no account); a missing price or account cost
// is 0; amounts are unrounded.
struct ReportRow {
  std::string client_name, client_whatsapp, service_name, account_alias;
  std::string start_date, end_date, status;
  double price = 0, account_monthly_cost = 0;
  double paid_in_month = 0;
  std::string payment_methods;  // the month's distinct methods, comma-separated
};

class MonthlyReport {
 public:
  // Opens a reading session and prepares the month's query; throws on a
  // database failure.
  explicit MonthlyReport(ReportMonth m);
  ~MonthlyReport();
  MonthlyReport(const MonthlyReport&) = delete;
  MonthlyReport& operator=(const MonthlyReport&) = delete;

  // Fills `row` with the next subscription; false once every row was given.
  bool next_row(ReportRow& row);
  // Ends the statement and the session early (also done on destruction).
  void close();

 private:
  // The positions of the query's columns, looked up once by name.
  struct Columns {
    int client_name, client_whatsapp, service_name, account_alias, start_date, end_date, status,
        price, account_monthly_cost, paid_in_month, payment_methods;
  };

  std::unique_ptr<store::Session> session_;
  std::unique_ptr<SQLite::Statement> rows_;
  Columns columns_{};
};

}  // namespace kv::insights
