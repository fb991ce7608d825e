#include "insights/insights_routes.h"

#include <spdlog/spdlog.h>

#include "core/logging.h"
#include "insights/dashboard.h"
#include "insights/finance.h"
#include "insights/monthly_report.h"
#include "insights/search.h"

namespace kv::insights {

namespace {

using http::Context;
using http::Json;

Json finance_summary(Context& ctx) {
  const auto [from, to] =
      parse_range(ctx.query_optional_text("from"), ctx.query_optional_text("to"));
  return summary(ctx.db(), from, to);
}

// The report is written as it is read: the header line as the first chunk,
// then one chunk per subscription. A failure half-way through can only end
// the connection (the status line is gone), which the client sees as a cut
// download, never as a complete file.
Json monthly_csv(Context& ctx) {
  const ReportMonth month =
      report_month(ctx.query_optional_int("year"), ctx.query_optional_int("month"));
  auto report = std::make_shared<MonthlyReport>(month);
  ctx.res.set_header("Content-Disposition",
                     "attachment; filename=\"" + report_file_name(month) + "\"");
  ctx.res.set_chunked_content_provider(
      "text/csv; charset=utf-8",
      [report, line = std::string()](size_t, httplib::DataSink& sink) mutable {
        try {
          if (!report->next_line(line)) {
            sink.done();
            return true;
          }
          return sink.write(line.data(), line.size());  // false: the client has gone
        } catch (const std::exception& e) {
          logger("kavorin.insights")->error("Reporte mensual interrumpido: {}", e.what());
          return false;
        }
      },
      [report](bool) { report->close(); });
  ctx.mark_raw_response();
  return Json();
}

Json global_search(Context& ctx) {
  const int64_t limit = search_limit(ctx.query_int("limit", 10));
  return search(ctx.db(), ctx.query_text("q"), limit);
}

}  // namespace

void register_insights_routes(http::Router& router) {
  router.get("/api/dashboard", [](Context& ctx) { return dashboard(ctx.db()); });
  router.get("/api/search", global_search);
  router.get("/api/finance/summary", finance_summary);
  router.get("/api/reports/monthly.csv", monthly_csv);
}

}  // namespace kv::insights
