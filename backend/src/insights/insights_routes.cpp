#include "insights/insights_routes.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/csv.h"
#include "core/logging.h"
#include "core/money.h"
#include "customers/accounts_routes.h"
#include "http/json_text.h"
#include "insights/dashboard.h"
#include "insights/finance.h"
#include "insights/monthly_report.h"
#include "insights/search.h"
#include "store/fresh_cache.h"

// Implementation notes.
// Amounts are rounded here, once, as they are written; the features hand
// them over unrounded. The dashboard is worked out once per state of the
// data: its figures and its whole answer are kept (store::FreshCache) while
// no write was committed since and the local date and the months' windows
// are the same, so a read right after any write, or after midnight, works
// it out again. The work runs in a read session of its own, never under the
// write lock. The monthly report is written as it is read, in
// chunks of about REPORT_CHUNK_BYTES (the header line first, then whole
// subscription lines): one chunk per line cost a write to the socket and a
// chunk header for each line of a 4 MB month. A failure
// half-way through can only end the connection (the status line is gone),
// which the client sees as a cut download, never as a complete file.
// Every text column is made inert (a name typed as a formula never runs in
// a spreadsheet); the money columns are numbers the program writes, so a
// negative one keeps its sign. For Excel in Spanish the report can use ";"
// between fields, and then a decimal comma, which that Excel reads as a
// number (a point would make "4990.50" a text or a thousands mark), and a
// byte-order mark so that accents are read as UTF-8. Without those options
// the file is the plain comma-separated one. Asked with format=json, the
// same rows go out the same way as a JSON array of objects (texts as
// stored, amounts rounded), for the page that writes the report as an
// Excel workbook itself; the CSV options do not apply to it.

namespace kv::insights {

namespace {

constexpr NamedLogger LOG{"kavorin.insights"};

using http::Context;
using http::Json;

constexpr size_t REPORT_CHUNK_BYTES = 32 * 1024;

// The column order must match the field list in report_line, since nothing else ties names to
// values. The text is sent as it stands, without passing through csv_field, so a new name needing
// quotes must carry them here.
constexpr const char* REPORT_HEADER =
    "cliente,whatsapp,servicio,cuenta_alias,start_date,end_date,status,precio,costo_cuenta_mes,"
    "pagado_en_mes,metodo_pago\r\n";

// --- dashboard ---------------------------------------------------------------

// The week's list shows the colour and the price; the critical list does not.
enum class ExpiringList { Week, Critical };

// For the critical list the colour and price keys are left out altogether, whereas an absent value
// in a key that is written becomes null.
Json expiring_json(const ExpiringSubscription& e, ExpiringList list) {
  Json row;
  row["id"] = e.id;
  row["client_name"] = e.client_name;
  row["service_name"] = e.service_name;
  row["service_icon"] = e.service_icon;
  if (list == ExpiringList::Week) row["service_color"] = e.service_color;
  row["end_date"] = e.end_date;
  row["days_left"] = http::or_null(e.days_left);
  if (list == ExpiringList::Week) row["price"] = http::or_null(e.price);
  return row;
}

// The amount goes out exactly as the struct holds it, without round_money. A payment with no
// timestamp gives a null paid_at.
Json recent_payment_json(const RecentPayment& p) {
  Json row;
  row["id"] = p.id;
  row["client_name"] = p.client_name;
  row["service_name"] = p.service_name;
  row["service_icon"] = p.service_icon;
  row["amount"] = p.amount;
  row["method"] = p.method;
  row["paid_at"] = p.paid_at ? Json(db_to_iso(*p.paid_at)) : Json(nullptr);
  return row;
}

template <class T, class Fn>
Json array_of(const std::vector<T>& items, Fn&& to_json) {
  // Starting from an explicit array makes an empty vector come out as [] and not as null.
  Json out = Json::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

// The dashboard's lists, each cut to its first `list_limit` rows when there
// is one, with its full length beside it as `<name>_total`.
class DashboardLists {
 public:
  DashboardLists(Json& out, std::optional<size_t> list_limit) : out_(out), limit_(list_limit) {}

  template <class T, class Fn>
  void add(const char* name, const std::vector<T>& items, Fn&& to_json) {
    Json list = Json::array();
    const size_t n = limit_ ? std::min(*limit_, items.size()) : items.size();
    for (size_t i = 0; i < n; ++i) list.push_back(to_json(items[i]));
    out_[name] = std::move(list);
    if (limit_) out_[std::string(name) + "_total"] = items.size();
  }

 private:
  Json& out_;
  const std::optional<size_t> limit_;
};

Json dashboard_json(const Dashboard& d, std::optional<size_t> list_limit) {
  Json out;
  out["total_clients"] = d.total_clients;
  out["active_subscriptions"] = d.active_subscriptions;
  out["expelled_count"] = d.expelled_count;
  out["expiring_today"] = d.expiring_today;
  out["monthly_revenue"] = round_money(d.monthly_revenue);
  out["pending_notifications"] = d.pending_notifications;
  out["accounts_monthly_cost"] = round_money(d.accounts_monthly_cost);
  out["accounts_count"] = d.accounts_count;
  out["mrr"] = round_money(d.mrr);
  out["net_margin"] = round_money(d.net_margin);
  out["churn_pct"] = round_money(d.churn_pct);
  out["arpc"] = round_money(d.arpc);
  out["delta_revenue_pct"] = http::or_null(d.delta_revenue_pct);
  out["delta_mrr_pct"] = http::or_null(d.delta_mrr_pct);
  out["delta_margin_pct"] = http::or_null(d.delta_margin_pct);
  DashboardLists lists(out, list_limit);
  lists.add("trend", d.trend, [](const TrendPoint& p) {
    Json point;
    point["label"] = p.label;
    point["revenue"] = round_money(p.revenue);
    point["active"] = p.active;
    return point;
  });
  lists.add("expiring_week", d.expiring_week,
            [](const ExpiringSubscription& e) { return expiring_json(e, ExpiringList::Week); });
  lists.add("recent_payments", d.recent_payments, recent_payment_json);
  lists.add("account_renewals", d.account_renewals, [&](const customers::LoadedAccount& a) {
    return customers::renewal_entry(a, d.today);
  });
  lists.add("revenue_by_service", d.revenue_by_service, [](const ServiceRevenue& s) {
    Json row;
    row["service"] = s.service;
    row["total"] = round_money(s.total);
    return row;
  });
  lists.add("critical_expirations", d.critical_expirations,
            [](const ExpiringSubscription& e) { return expiring_json(e, ExpiringList::Critical); });
  return out;
}

// What the dashboard depends on besides the data: the local date, and the
// UTC windows the clock's zone gives the months it reads (a change of zone
// with the same date changes them).
struct DashboardKey {
  Date today;
  std::string windows;
  bool operator==(const DashboardKey&) const = default;
};

DashboardKey dashboard_key() {
  const Date today = local_today();
  return {today, dashboard_windows(today)};
}

// The figures of the last computation and their whole answer.
struct DashboardAnswer {
  Dashboard figures;
  std::string text;
};

store::FreshCache<DashboardKey, DashboardAnswer>& dashboard_cache() {
  static auto* cache = new store::FreshCache<DashboardKey, DashboardAnswer>;  // lives to exit
  return *cache;
}

// The optional `list_limit` of the query: an integer of 1 or more.
std::optional<size_t> list_limit(const Context& ctx) {
  const std::optional<int64_t> n = ctx.query_optional_int("list_limit");
  if (!n) return std::nullopt;
  if (*n < 1) {
    http::ValidationItem item;
    item.type = "greater_than_equal";
    item.loc = Json::array({"query", "list_limit"});
    item.msg = "Input should be greater than or equal to 1";
    item.input = ctx.req.get_param_value("list_limit");
    item.ctx = Json{{"ge", 1}};
    throw http::ValidationError({std::move(item)});
  }
  return size_t(*n);
}

std::shared_ptr<const DashboardAnswer> dashboard_answer(const DashboardKey& key) {
  return dashboard_cache().get(key, [&](store::Session& db) {
    DashboardAnswer a{dashboard(db, key.today), {}};
    a.text = http::dump_json(dashboard_json(a.figures, std::nullopt));
    return a;
  });
}

Json dashboard_route(Context& ctx) {
  const std::optional<size_t> limit = list_limit(ctx);
  const auto answer = dashboard_answer(dashboard_key());
  if (!limit) return http::answer_json_text(ctx, answer->text);
  return dashboard_json(answer->figures, limit);
}

// --- finance summary ---------------------------------------------------------

Json service_income_json(const ServiceIncome& s) {
  Json row;
  row["service_id"] = s.service_id;
  row["name"] = s.name;
  row["icon"] = s.icon;
  row["color"] = s.color;
  row["payments"] = s.payments;
  row["revenue"] = round_money(s.revenue);
  return row;
}

Json summary_json(const FinanceSummary& s) {
  const FinanceFigures& f = s.figures;
  Json out;
  // The dates echoed are those actually used, so a client whose range was replaced by the current
  // month can see it.
  out["from"] = format_date(f.from);
  out["to"] = format_date(f.to);
  out["months_in_range"] = round_money(f.months_in_range);
  out["calendar_months_touched"] = f.calendar_months_touched;
  out["ingresos"] = round_money(f.ingresos);
  out["monthly_recurring_cost"] = round_money(f.monthly_recurring_cost);
  out["costo"] = round_money(f.costo);
  out["margen"] = round_money(f.margen);
  out["mrr"] = round_money(f.mrr);
  out["margen_proyectado"] = round_money(f.margen_proyectado);
  out["margen_pct"] = round_money(f.margen_pct);
  out["expelled_this_month"] = f.expelled_this_month;
  out["active_subscriptions"] = f.active_subscriptions;
  out["churn_pct"] = round_money(f.churn_pct);
  out["by_service"] = array_of(s.by_service, service_income_json);
  return out;
}

// A summary depends on its range and on the UTC window the clock's zone
// gives it, besides the data.
struct SummaryKey {
  Date from, to;
  std::string window;
  bool operator==(const SummaryKey&) const = default;
};

// The last range asked for keeps its answer until the next committed write:
// its recurring revenue and counts otherwise read every active subscription
// of the shop at each request, whatever the range.
store::FreshCache<SummaryKey, std::string>& summary_cache() {
  static auto* cache = new store::FreshCache<SummaryKey, std::string>;  // lives to exit
  return *cache;
}

SummaryKey summary_key(Date from, Date to) {
  const PaymentWindow w = payment_window(from, to);
  return {from, to, w.start + w.end};
}

std::shared_ptr<const std::string> summary_text(const SummaryKey& key) {
  return summary_cache().get(key, [&](store::Session& db) {
    return http::dump_json(summary_json(summary(db, key.from, key.to)));
  });
}

Json finance_summary(Context& ctx) {
  const auto [from, to] =
      parse_range(ctx.query_optional_text("from"), ctx.query_optional_text("to"));
  return http::answer_json_text(ctx, *summary_text(summary_key(from, to)));
}

// --- monthly report ----------------------------------------------------------

std::string report_file_name(ReportMonth m) {
  // report_month has already bounded both numbers, so the name has a fixed width and sorts by
  // date: year 2024 and month 3 give kavorin-2024-03.csv.
  return fmt::format("kavorin-{:04d}-{:02d}.csv", m.year, m.month);
}

// How the report is written: its separator (with a decimal comma after a
// ";") and whether the file opens with a byte-order mark.
struct ReportStyle {
  char separator = ',';
  bool bom = false;
};

ReportStyle report_style(const Context& ctx) {
  ReportStyle style;
  const std::string sep = ctx.query_text("separator", ",");
  if (sep == ";" || sep == "semicolon")
    style.separator = ';';
  else if (sep != "," && sep != "comma")
    throw http::HttpError(400, "Separador inválido: use \",\" o \";\"");
  const std::string bom = ctx.query_text("bom", "0");
  style.bom = bom == "1" || bom == "true";
  return style;
}

std::string money_text(double value, const ReportStyle& style) {
  std::string text = fmt::format("{:.2f}", round_money(value));
  if (style.separator == ';')
    for (char& c : text)
      if (c == '.') c = ',';
  return text;
}

std::string report_header(const ReportStyle& style) {
  std::string header = style.bom ? std::string(UTF8_BOM) : std::string();
  for (char c : std::string_view(REPORT_HEADER)) header += c == ',' ? style.separator : c;
  return header;
}

// The row's CSV line with its CR LF, into `line`.
void report_line(const ReportRow& r, const ReportStyle& style, std::string& line) {
  const std::string price = money_text(r.price, style),
                    cost = money_text(r.account_monthly_cost, style),
                    paid = money_text(r.paid_in_month, style);
  line.clear();
  bool first = true;
  const auto text = [&](std::string_view field) {
    if (!first) line += style.separator;
    first = false;
    line += csv_quote(csv_inert(field), style.separator);
  };
  const auto number = [&](std::string_view field) {
    line += style.separator;
    line += csv_quote(field, style.separator);
  };
  text(r.client_name);
  text(r.client_whatsapp);
  text(r.service_name);
  text(r.account_alias);
  text(r.start_date);
  text(r.end_date);
  text(r.status);
  number(price);
  number(cost);
  number(paid);
  text(r.payment_methods);
  line += "\r\n";
}

// How the report is answered: the CSV file, or its rows as JSON.
enum class ReportFormat { Csv, Json };

ReportFormat report_format(const Context& ctx) {
  const std::string format = ctx.query_text("format", "csv");
  if (format == "csv") return ReportFormat::Csv;
  if (format == "json") return ReportFormat::Json;
  throw http::HttpError(400, "Formato inválido: use \"csv\" o \"json\"");
}

// The row as a JSON object, after a comma unless it is the first, into `line`.
void report_json(const ReportRow& r, bool first, std::string& line) {
  http::JsonText object;
  object.begin_object()
      .member("client_name", r.client_name)
      .member("client_whatsapp", r.client_whatsapp)
      .member("service_name", r.service_name)
      .member("account_alias", r.account_alias)
      .member("start_date", r.start_date)
      .member("end_date", r.end_date)
      .member("status", r.status)
      .member("price", round_money(r.price))
      .member("account_monthly_cost", round_money(r.account_monthly_cost))
      .member("paid_in_month", round_money(r.paid_in_month))
      .member("payment_methods", r.payment_methods)
      .end_object();
  line = first ? "" : ",";
  line += object.text();
}

// A report on its way out: the provider of the answer and its releaser
// share it, so the state lives here rather than in a copy of the provider.
struct ReportDownload {
  ReportDownload(ReportMonth m, ReportFormat f, ReportStyle s) : report(m), format(f), style(s) {}
  MonthlyReport report;
  ReportFormat format;
  ReportStyle style;
  bool header_sent = false;
  bool ended = false;
  size_t rows_sent = 0;
  ReportRow row;
  std::string line;
  std::string chunk;

  // The next whole lines, about REPORT_CHUNK_BYTES of them, into `chunk`;
  // false once every line was given.
  bool next_chunk() {
    chunk.clear();
    while (chunk.size() < REPORT_CHUNK_BYTES && next_line()) chunk += line;
    return !chunk.empty();
  }

  // The next line into `line`: the header (or the array's opening), then one
  // per row, then for JSON the array's end; false at the end.
  bool next_line() {
    if (!header_sent) {
      header_sent = true;
      line = format == ReportFormat::Csv ? report_header(style) : "[";
      return true;
    }
    if (ended) return false;
    if (!report.next_row(row)) {
      ended = true;
      line = "]";
      return format == ReportFormat::Json;
    }
    if (format == ReportFormat::Csv)
      report_line(row, style, line);
    else
      report_json(row, rows_sent == 0, line);
    ++rows_sent;
    return true;
  }
};

Json monthly_csv(Context& ctx) {
  const ReportMonth month =
      report_month(ctx.query_optional_int("year"), ctx.query_optional_int("month"));
  const ReportFormat format = report_format(ctx);
  const ReportStyle style = format == ReportFormat::Csv ? report_style(ctx) : ReportStyle{};
  auto download = std::make_shared<ReportDownload>(month, format, style);
  if (format == ReportFormat::Csv)
    ctx.res.set_header("Content-Disposition",
                       "attachment; filename=\"" + report_file_name(month) + "\"");
  ctx.res.set_chunked_content_provider(
      format == ReportFormat::Csv ? "text/csv; charset=utf-8" : "application/json; charset=utf-8",
      [download](size_t, httplib::DataSink& sink) {
        try {
          if (!download->next_chunk()) {
            sink.done();
            return true;
          }
          // False: the client has gone.
          return sink.write(download->chunk.data(), download->chunk.size());
        } catch (const std::exception& e) {
          LOG->error("Reporte mensual interrumpido: {}", e.what());
          return false;
        }
      },
      [download](bool) { download->report.close(); });
  ctx.mark_raw_response();
  return Json();
}

// --- search ------------------------------------------------------------------

Json hit_json(const SearchHit& h) {
  Json hit;
  // The id keeps its stored type: integer 7 is written as 7, text "7" as a string, and no id as
  // null. The explicit Json return type is needed because the branches return different types.
  hit["id"] = std::visit(
      [](const auto& id) -> Json {
        if constexpr (std::is_same_v<std::decay_t<decltype(id)>, std::monostate>)
          return nullptr;
        else
          return id;
      },
      h.id);
  hit["title"] = h.title;
  hit["snippet"] = h.snippet;
  return hit;
}

Json global_search(Context& ctx) {
  // The limit applies to each group, not to the whole answer: 0 gives 10, 500 gives 50 and -3
  // gives 1.
  const int64_t limit = search_limit(ctx.query_int("limit", 10));
  const std::string q = ctx.query_text("q");
  const SearchResult result = search(ctx.db(), q, limit);
  Json groups = Json::object();
  for (const SearchGroup& g : result.groups) groups[g.kind] = array_of(g.hits, hit_json);
  Json out;
  out["query"] = q;
  out["total"] = result.total;
  out["groups"] = std::move(groups);
  // A failed search is still an ordinary answer, with total 0 and empty groups; only this key,
  // absent otherwise, distinguishes it from a search without hits.
  if (result.failed) out["error"] = "search_index no disponible";
  return out;
}

}  // namespace

std::string csv_field(std::string_view value) { return csv_quote(value, ','); }

void refresh_stale_insights() {
  if (dashboard_cache().stale_key()) dashboard_answer(dashboard_key());
  // A summary kept under another zone's window is left to its next request.
  if (const auto key = summary_cache().stale_key(); key && *key == summary_key(key->from, key->to))
    summary_text(*key);
}

void register_insights_routes(http::Router& router) {
  router.get("/api/dashboard", dashboard_route);
  router.get("/api/search", global_search);
  router.get("/api/finance/summary", finance_summary);
  router.get("/api/reports/monthly.csv", monthly_csv);
}

}  // namespace kv::insights
