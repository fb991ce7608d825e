#include "customers/payments_routes.h"

#include <algorithm>

#include "core/clock.h"

namespace kv::customers {

namespace {

using http::Context;
using http::HttpError;
using http::Json;

constexpr int64_t DEFAULT_LIMIT = 100;
constexpr int64_t MAX_LIMIT = 1000;

struct PaymentBody {
  int64_t subscription_id = 0;
  double amount = 0;
  std::string method;
  std::string notes;
  std::optional<std::string> paid_at;  // stored form, or empty for "now"
};

const http::BodySchema<PaymentBody>& payment_schema() {
  static const auto schema =
      http::BodySchema<PaymentBody>()
          .integer("subscription_id", &PaymentBody::subscription_id, {.required = true, .gt = 0})
          .number("amount", &PaymentBody::amount, {.required = true, .gt = 0.0})
          .text("method", &PaymentBody::method, {.default_value = "efectivo", .max_length = 40})
          .text("notes", &PaymentBody::notes, {.max_length = 4000})
          .optional_text("paid_at", &PaymentBody::paid_at,
                         {.check = [](std::string& v) -> std::optional<std::string> {
                           if (v.empty()) return std::nullopt;
                           auto t = parse_paid_at(v);
                           if (!t) return "paid_at: fecha/hora inválida, use ISO 8601";
                           v = format_db_timestamp(*t);
                           return std::nullopt;
                         }});
  return schema;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for "+HH", "+HHMM" or "+HH:MM" (either sign).
bool is_offset(std::string_view s) {
  if (s.size() < 3 || (s[0] != '+' && s[0] != '-') || !is_digit(s[1]) || !is_digit(s[2]))
    return false;
  std::string_view rest = s.substr(3);
  if (rest.empty()) return true;
  if (rest[0] == ':') rest.remove_prefix(1);
  return rest.size() == 2 && is_digit(rest[0]) && is_digit(rest[1]);
}

Json create_payment(Context& ctx) {
  const auto body = ctx.body(payment_schema());
  auto& db = ctx.db();
  if (!db.scalar_int("SELECT id FROM subscriptions WHERE id = ?", body.subscription_id))
    throw HttpError(404, "Suscripción no encontrada");
  const std::string paid_at =
      body.paid_at && !body.paid_at->empty() ? *body.paid_at : format_db_timestamp(utcnow());
  db.exec(
      "INSERT INTO payments (subscription_id, amount, method, notes, paid_at) "
      "VALUES (?, ?, ?, ?, ?)",
      body.subscription_id, body.amount, body.method, body.notes, paid_at);
  const int64_t id = db.last_insert_id();
  db.commit();
  return Json{{"id", id}, {"success", true}};
}

Json list_payments(Context& ctx) {
  int64_t limit = ctx.query_int("limit", 0);
  if (limit == 0) limit = DEFAULT_LIMIT;
  limit = std::clamp<int64_t>(limit, 1, MAX_LIMIT);
  const auto subscription_id = ctx.query_optional_int("subscription_id");
  if (subscription_id && *subscription_id <= 0)
    throw HttpError(400, "subscription_id debe ser positivo");

  std::string sql =
      "SELECT p.id, p.subscription_id, c.name, v.name, v.icon, v.color, p.amount, p.method, "
      "p.notes, p.paid_at FROM payments p "
      "LEFT JOIN subscriptions s ON s.id = p.subscription_id "
      "LEFT JOIN clients c ON c.id = s.client_id "
      "LEFT JOIN services v ON v.id = s.service_id ";
  if (subscription_id) sql += "WHERE p.subscription_id = ? ";
  sql += "ORDER BY p.paid_at DESC, p.id DESC LIMIT ?";
  auto& db = ctx.db();
  auto st = subscription_id ? db.query(sql, *subscription_id, limit) : db.query(sql, limit);
  Json out = Json::array();
  while (st.executeStep()) {
    out.push_back(Json{
        {"id", st.getColumn(0).getInt64()},
        {"subscription_id",
         st.getColumn(1).isNull() ? Json(nullptr) : Json(st.getColumn(1).getInt64())},
        {"client_name", store::read_text(st.getColumn(2))},
        {"service_name", store::read_text(st.getColumn(3))},
        {"service_icon", store::read_text(st.getColumn(4))},
        {"service_color", store::read_text(st.getColumn(5))},
        {"amount", st.getColumn(6).getDouble()},
        {"method", store::read_text(st.getColumn(7))},
        {"notes", store::read_text(st.getColumn(8))},
        {"paid_at",
         st.getColumn(9).isNull() ? Json(nullptr) : Json(db_to_iso(st.getColumn(9).getString()))},
    });
  }
  return out;
}

Json delete_payment(Context& ctx) {
  auto& db = ctx.db();
  if (db.exec("DELETE FROM payments WHERE id = ?", ctx.path_int("pid")) == 0)
    throw HttpError(404, "Pago no encontrado");
  db.commit();
  return Json{{"success", true}};
}

}  // namespace

std::optional<Timestamp> parse_paid_at(std::string_view text) {
  std::string_view s = text;
  // A zone designator can only follow a time of day ("YYYY-MM-DDTHH:MM").
  if (s.size() > 16) {
    if (s.back() == 'Z' || s.back() == 'z') {
      s.remove_suffix(1);
    } else {
      const size_t sign = s.find_last_of("+-");
      if (sign != std::string_view::npos && sign >= 16) {
        if (!is_offset(s.substr(sign))) return std::nullopt;
        s = s.substr(0, sign);
      }
    }
  }
  // A fraction may carry more digits than a timestamp keeps: the seventh and
  // later are dropped, as the stored form holds microseconds.
  const size_t dot = s.find('.');
  if (dot != std::string_view::npos && s.size() > dot + 7 &&
      std::all_of(s.begin() + dot + 1, s.end(), is_digit))
    s = s.substr(0, dot + 7);
  return parse_timestamp(s);
}

void register_payment_routes(http::Router& router) {
  router.post("/api/payments", create_payment);
  router.get("/api/payments", list_payments);
  router.del("/api/payments/{pid}", delete_payment);
}

}  // namespace kv::customers
