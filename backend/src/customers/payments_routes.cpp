#include "customers/payments_routes.h"

#include <algorithm>
#include <iterator>

#include "core/clock.h"
#include "customers/payments.h"
#include "http/json_text.h"
#include "http/list_query.h"

namespace kv::customers {

namespace {

using http::Context;
using http::Json;

// Built on the first call and then shared by the request threads; C++ makes the initialisation of
// a local static thread-safe.
const http::BodySchema<PaymentFields>& payment_schema() {
  using F = PaymentFields;
  static const auto schema =
      http::BodySchema<F>()
          .integer("subscription_id", &F::subscription_id, {.required = true, .gt = 0})
          .number("amount", &F::amount, {.required = true, .gt = 0.0})
          .text("method", &F::method, {.default_value = "efectivo", .max_length = 40})
          .text("notes", &F::notes, {.max_length = 4000})
          .optional_text("paid_at", &F::paid_at,
                         {.check = [](std::string& v) -> std::optional<std::string> {
                           // Empty text passes unchanged, and record_payment then uses the current
                           // time.
                           if (v.empty()) return std::nullopt;
                           auto t = parse_paid_at(v);
                           if (!t) return "paid_at: fecha/hora inválida, use ISO 8601";
                           // The check also rewrites the field, so the handler receives the stored
                           // form. "2024-05-01T10:00-05:00" becomes 10:00 of that day, with the
                           // offset dropped.
                           v = format_db_timestamp(*t);
                           return std::nullopt;
                         }});
  return schema;
}

void write_payment(http::JsonText& out, const Payment& p) {
  out.begin_object()
      .member("id", p.id)
      .member("subscription_id", p.subscription_id)
      .member("client_name", p.client_name)
      .member("service_name", p.service_name)
      .member("service_icon", p.service_icon)
      .member("service_color", p.service_color)
      .member("amount", p.amount)
      .member("method", p.method)
      .member("notes", p.notes)
      .key("paid_at");
  // The key is already written, so both branches must supply a value or the object would be
  // malformed.
  if (p.paid_at)
    out.value(db_to_iso(*p.paid_at));
  else
    out.null();
  out.end_object();
}

Json create_payment(Context& ctx) {
  return http::commit_created(ctx, payment_schema(), record_payment);
}

// The parameters beyond the original two; none of them given keeps the
// list as it always was.
constexpr const char* PAGE_PARAMETERS[] = {"offset", "sort", "q",     "client_id",
                                           "from",   "to",   "method"};

Json list_payments_handler(Context& ctx) {
  PaymentListQuery query;
  PaymentFilter& filter = query.filter;
  filter.limit = ctx.query_int("limit", 0);
  filter.subscription_id = ctx.query_optional_int("subscription_id");
  query.offset = http::read_offset(ctx);
  query.client_id = http::read_query_id(ctx, "client_id");
  query.from = http::read_query_date(ctx, "from");
  query.to = http::read_query_date(ctx, "to");
  query.method = ctx.query_optional_text("method");
  query.q = ctx.query_optional_text("q");
  query.sort = http::read_sort(ctx, PAYMENT_SORT_COLUMNS);
  const bool paged = http::has_any_param(ctx, PAGE_PARAMETERS);
  PaymentPage page;
  if (paged) {
    page = list_payments_page(ctx.db(), query);
  } else {
    page.rows = list_payments(ctx.db(), filter);
    // The list is the newest rows up to its limit; the header counts them all.
    page.total = filter.subscription_id
                     ? ctx.db()
                           .scalar_int("SELECT COUNT(*) FROM payments WHERE subscription_id = ?",
                                       *filter.subscription_id)
                           .value_or(0)
                     : ctx.db().scalar_int("SELECT COUNT(*) FROM payments").value_or(0);
  }
  // Written as text: a tree of a page of payments costs more than its query.
  http::JsonText out;
  out.begin_array();
  for (const Payment& p : page.rows) write_payment(out, p);
  out.end_array();
  http::set_total_count(ctx, page.total);
  return http::answer_json_text(ctx, out.take());
}

Json delete_payment_handler(Context& ctx) {
  return http::commit_changed(ctx, "pid", delete_payment);
}

}  // namespace

// The name in braces must match the one delete_payment_handler passes to path_int.
void register_payment_routes(http::Router& router) {
  router.post("/api/payments", create_payment);
  router.get("/api/payments", list_payments_handler);
  router.del("/api/payments/{pid}", delete_payment_handler);
}

}  // namespace kv::customers
