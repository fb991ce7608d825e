#include "customers/payments_routes.h"

#include "core/clock.h"
#include "customers/payments.h"

namespace kv::customers {

namespace {

using http::Context;
using http::Json;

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
                           if (v.empty()) return std::nullopt;
                           auto t = parse_paid_at(v);
                           if (!t) return "paid_at: fecha/hora inválida, use ISO 8601";
                           v = format_db_timestamp(*t);
                           return std::nullopt;
                         }});
  return schema;
}

Json payment_json(const Payment& p) {
  return Json{
      {"id", p.id},
      {"subscription_id", http::or_null(p.subscription_id)},
      {"client_name", p.client_name},
      {"service_name", p.service_name},
      {"service_icon", p.service_icon},
      {"service_color", p.service_color},
      {"amount", p.amount},
      {"method", p.method},
      {"notes", p.notes},
      {"paid_at", p.paid_at ? Json(db_to_iso(*p.paid_at)) : Json(nullptr)},
  };
}

Json create_payment(Context& ctx) {
  const PaymentFields body = ctx.body(payment_schema());
  const int64_t id = record_payment(ctx.db(), body);
  ctx.db().commit();
  return Json{{"id", id}, {"success", true}};
}

Json list_payments_handler(Context& ctx) {
  PaymentFilter filter;
  filter.limit = ctx.query_int("limit", 0);
  filter.subscription_id = ctx.query_optional_int("subscription_id");
  Json out = Json::array();
  for (const Payment& p : list_payments(ctx.db(), filter)) out.push_back(payment_json(p));
  return out;
}

Json delete_payment_handler(Context& ctx) {
  delete_payment(ctx.db(), ctx.path_int("pid"));
  ctx.db().commit();
  return Json{{"success", true}};
}

}  // namespace

void register_payment_routes(http::Router& router) {
  router.post("/api/payments", create_payment);
  router.get("/api/payments", list_payments_handler);
  router.del("/api/payments/{pid}", delete_payment_handler);
}

}  // namespace kv::customers
