// The monthly report: one CSV line per subscription whose period overlaps a
// calendar month, with what was paid for it during that month. A report reads
// its rows from a statement of its own session while the answer is being
// sent, one line at a time, so its memory does not grow with the month. A
// report belongs to one thread at a time (the one sending the answer).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// "kavorin-YYYY-MM.csv".
std::string report_file_name(ReportMonth m);

// A CSV field: as is, or between double quotes (inner quotes doubled) when it
// holds a comma, a double quote, CR or LF.
std::string csv_field(std::string_view value);

class MonthlyReport {
 public:
  // Opens a reading session and prepares the month's query; throws on a
  // database failure.
  explicit MonthlyReport(ReportMonth m);
  ~MonthlyReport();
  MonthlyReport(const MonthlyReport&) = delete;
  MonthlyReport& operator=(const MonthlyReport&) = delete;

  // The next line with its CR LF: the header first, then one per
  // subscription. False once every line was given.
  bool next_line(std::string& line);
  // Ends the statement and the session early (also done on destruction).
  void close();

 private:
  std::unique_ptr<store::Session> session_;
  std::unique_ptr<SQLite::Statement> rows_;
  bool header_sent_ = false;
};

}  // namespace kv::insights
