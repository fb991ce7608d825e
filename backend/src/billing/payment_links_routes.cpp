#include "billing/payment_links_routes.h"

#include "billing/mercadopago.h"
#include "billing/payment_links.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/text.h"

namespace kv::billing {

namespace {

using http::Context;

// The gateway of the links these routes create and of the notifications the
// webhook receives.
constexpr std::string_view LINK_GATEWAY = MERCADOPAGO_GATEWAY;

struct PaymentRequestBody {
  std::string method;
};

// "method debe ser 'mercadopago' o 'transfer'", naming every method.
std::optional<std::string> request_method_check(std::string& v) {
  v = to_lower_ascii(trim(v));
  const std::vector<std::string> methods = request_methods();
  std::string listed;
  for (size_t i = 0; i < methods.size(); ++i) {
    if (methods[i] == v) return std::nullopt;
    listed += (i == 0 ? "'" : i + 1 == methods.size() ? " o '" : ", '") + methods[i] + "'";
  }
  return "method debe ser " + listed;
}

const http::BodySchema<PaymentRequestBody>& payment_request_body() {
  static const auto schema =
      http::BodySchema<PaymentRequestBody>().text("method", &PaymentRequestBody::method,
                                                  {.default_value = std::string(LINK_GATEWAY),
                                                   .max_length = 20,
                                                   .check = request_method_check});
  return schema;
}

// Null and empty both give JSON null, as with paid_at on a link not yet paid.
Json iso_or_null(const std::optional<std::string>& stored) {
  return stored && !stored->empty() ? Json(db_to_iso(*stored)) : Json(nullptr);
}

Json payment_link_handler(Context& ctx) {
  const PaymentLinkRow link = generate_payment_link(ctx.db(), ctx.path_int("sid"), LINK_GATEWAY);
  Json out;
  out["id"] = link.id;
  out["url"] = link.link_url;
  out["gateway"] = link.gateway;
  out["external_id"] = link.external_id;
  out["is_real"] = is_gateway_configured(LINK_GATEWAY, &ctx.db());
  return out;
}

Json sent_json(const SentMessage& sent) {
  Json out;
  out["success"] = true;
  out["notification_id"] = sent.notification_id;
  return out;
}

// The delivery's fields go to the top level of the answer and would replace a field of the same
// name already there. The JSON is held in a local because items() refers to it throughout the
// loop.
void add_delivery(Json& out, const SentMessage& sent) {
  const Json delivery = sent.delivery.to_json();
  for (auto& [k, v] : delivery.items()) out[k] = v;
}

Json payment_request_handler(Context& ctx) {
  const PaymentRequestBody body = ctx.body(payment_request_body());
  const SentMessage sent = send_payment_request(
      ctx.db(), ctx.path_int("sid"),
      RequestMethod{body.method == TRANSFER_METHOD ? std::string() : body.method});
  Json out = sent_json(sent);
  out["method"] = body.method;
  out["link_url"] = http::or_null(sent.link_url);
  add_delivery(out, sent);
  return out;
}

Json send_access_handler(Context& ctx) {
  const SentMessage sent = send_access(ctx.db(), ctx.path_int("sid"));
  Json out = sent_json(sent);
  add_delivery(out, sent);
  return out;
}

Json list_handler(Context& ctx) {
  Json out = Json::array();
  for (const PaymentLinkRow& l : list_payment_links(ctx.db(), ctx.path_int("sid"))) {
    Json j;
    j["id"] = l.id;
    j["gateway"] = l.gateway;
    j["amount"] = l.amount;
    j["currency"] = l.currency;
    j["link_url"] = l.link_url;
    j["status"] = l.status;
    j["external_id"] = l.external_id;
    j["created_at"] = iso_or_null(l.created_at);
    j["paid_at"] = iso_or_null(l.paid_at);
    out.push_back(std::move(j));
  }
  return out;
}

Json webhook_json(const WebhookOutcome& outcome) {
  switch (outcome.kind) {
    case WebhookOutcome::Kind::Ignored:
      return Json{{"ok", true}, {"status", "ignored"}};
    case WebhookOutcome::Kind::UnknownLink:
      return Json{{"ok", false}, {"reason", "unknown payment link"}};
    case WebhookOutcome::Kind::NotPaid:
      return Json{{"ok", true}, {"status", outcome.status}};
    case WebhookOutcome::Kind::Paid:
      break;
  }
  Json out;
  out["ok"] = true;
  out["status"] = outcome.status;
  out["subscription_id"] = http::or_null(outcome.subscription_id);
  out["new_end_date"] =
      outcome.new_end_date ? Json(format_date(*outcome.new_end_date)) : Json(nullptr);
  return out;
}

Json webhook_handler(Context& ctx) {
  WebhookRequest request;
  for (const auto& [name, value] : ctx.req.headers)
    request.headers.emplace(to_lower_ascii(name), value);
  for (const auto& [name, value] : ctx.req.params) request.query.emplace(name, value);
  request.body = ctx.req.body;
  const WebhookOutcome outcome = handle_payment_webhook(ctx.db(), LINK_GATEWAY, request);
  ctx.db().commit();
  return webhook_json(outcome);
}

}  // namespace

void register_payment_link_routes(http::Router& router) {
  router.post("/api/subscriptions/{sid}/payment-link", payment_link_handler);
  router.post("/api/subscriptions/{sid}/send-payment-request", payment_request_handler);
  router.post("/api/subscriptions/{sid}/send-access", send_access_handler);
  router.get("/api/subscriptions/{sid}/payment-links", list_handler);
  router.post("/api/webhooks/payment", webhook_handler);
}

}  // namespace kv::billing
