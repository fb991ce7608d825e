#include "billing/payment_settings_routes.h"

#include <array>

#include "billing/gateway.h"
#include "billing/mercadopago.h"
#include "core/logging.h"
#include "core/text.h"
#include "messaging/message_texts.h"
#include "store/settings.h"

namespace kv::billing {

namespace {

using http::Context;
using http::Json;

constexpr const char* TOKEN_KEY = "payment.mp_access_token";
constexpr const char* CURRENCY_KEY = "payment.currency";
constexpr const char* POLL_KEY = "payment.poll_interval_minutes";
constexpr const char* DEFAULT_CURRENCY = "CLP";

struct BankField {
  const char* name;  // the body member; its setting is "payment." + name
  size_t max_length;
};
constexpr std::array<BankField, 7> BANK_SETTING_KEYS{{{"bank_holder", 120},
                                                      {"bank_document", 60},
                                                      {"bank_name", 120},
                                                      {"bank_account_type", 60},
                                                      {"bank_account_number", 60},
                                                      {"bank_email", 120},
                                                      {"bank_extra", 400}}};

std::string bank_key(const BankField& f) { return std::string("payment.") + f.name; }

struct SettingsBody {
  std::string mp_access_token;
  std::string currency;
  int64_t poll_interval_minutes = DEFAULT_POLL_MINUTES;
  std::array<std::optional<std::string>, BANK_SETTING_KEYS.size()> bank;
};

std::optional<std::string> normalise_currency(std::string& v) {
  v = to_upper_ascii(trim(v));
  if (v.empty()) v = DEFAULT_CURRENCY;
  return std::nullopt;
}

// The access token of a body: a text of at most 200 characters. A refused
// token is not repeated in the 422 item (the frame logs the items), only its
// masked form.
template <class Body>
void read_token(const Json* value, const Json& loc, Body& out, http::detail::Errors& errors) {
  if (!value) return;
  const size_t before = errors.size();
  if (auto text = http::detail::read_text(*value, loc, {.max_length = 200}, errors)) {
    out.mp_access_token = std::move(*text);
    return;
  }
  for (size_t i = before; i < errors.size(); ++i)
    errors[i].input =
        value->is_string() ? Json(mask_token(value->get<std::string>())) : Json("•••");
}

const http::BodySchema<SettingsBody>& settings_body() {
  static const auto schema = [] {
    auto s =
        http::BodySchema<SettingsBody>()
            .custom("mp_access_token", read_token<SettingsBody>)
            .text("currency", &SettingsBody::currency,
                  {.default_value = DEFAULT_CURRENCY, .max_length = 8, .check = normalise_currency})
            .integer("poll_interval_minutes", &SettingsBody::poll_interval_minutes,
                     {.default_value = DEFAULT_POLL_MINUTES, .ge = 1, .le = 60});
    for (size_t i = 0; i < BANK_SETTING_KEYS.size(); ++i) {
      const BankField field = BANK_SETTING_KEYS[i];
      s.custom(field.name, [i, field](const Json* value, const Json& loc, SettingsBody& out,
                                      http::detail::Errors& errors) {
        if (!value || value->is_null()) return;
        http::TextRule rule;
        rule.max_length = field.max_length;
        out.bank[i] = http::detail::read_text(*value, loc, rule, errors);
      });
    }
    return s;
  }();
  return schema;
}

struct TestBody {
  std::string mp_access_token;
};

const http::BodySchema<TestBody>& test_body() {
  static const auto schema =
      http::BodySchema<TestBody>().custom("mp_access_token", read_token<TestBody>);
  return schema;
}

// Code points of a UTF-8 text (JSON texts are valid UTF-8).
std::vector<std::string_view> code_points(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

Json token_state(store::Session& db) {
  const std::string token = store::setting_get(db, TOKEN_KEY);
  Json j;
  j["mp_access_token_masked"] = mask_token(token);
  j["mp_access_token_set"] = !token.empty();
  return j;
}

Json get_handler(Context& ctx) {
  store::Session& db = ctx.db();
  const Json token = token_state(db);
  Json out;
  out["mp_access_token_masked"] = token["mp_access_token_masked"];
  out["mp_access_token_set"] = token["mp_access_token_set"];
  out["currency"] = store::setting_get(db, CURRENCY_KEY, DEFAULT_CURRENCY);
  out["poll_interval_minutes"] = store::setting_get_int(db, POLL_KEY, DEFAULT_POLL_MINUTES);
  out["is_real_configured"] = is_real_gateway_configured(&db);
  out["bank_configured"] = messaging::has_bank_details(db);
  for (const BankField& f : BANK_SETTING_KEYS) out[f.name] = store::setting_get(db, bank_key(f));
  return out;
}

void reschedule_poll(Scheduler& scheduler, int64_t minutes) {
  try {
    if (!scheduler.reschedule("payment_poll", Every{std::chrono::minutes{minutes}}))
      kv::logger("main")->debug("No se pudo reprogramar payment_poll: {}", "job no registrado");
  } catch (const std::exception& e) {
    kv::logger("main")->debug("No se pudo reprogramar payment_poll: {}", e.what());
  }
}

Json put_handler(Context& ctx, Scheduler& scheduler) {
  const SettingsBody body = ctx.body(settings_body());
  store::Session& db = ctx.db();
  store::setting_set(db, CURRENCY_KEY, body.currency);
  store::setting_set(db, POLL_KEY, std::to_string(body.poll_interval_minutes));
  if (body.mp_access_token == CLEAR_TOKEN)
    store::setting_set(db, TOKEN_KEY, "");
  else if (!body.mp_access_token.empty())
    store::setting_set(db, TOKEN_KEY, trim(body.mp_access_token));
  for (size_t i = 0; i < BANK_SETTING_KEYS.size(); ++i)
    if (body.bank[i]) store::setting_set(db, bank_key(BANK_SETTING_KEYS[i]), trim(*body.bank[i]));
  db.commit();
  reschedule_poll(scheduler, body.poll_interval_minutes);

  const Json token = token_state(db);
  Json out;
  out["ok"] = true;
  out["is_real_configured"] = is_real_gateway_configured(&db);
  out["mp_access_token_masked"] = token["mp_access_token_masked"];
  out["mp_access_token_set"] = token["mp_access_token_set"];
  out["bank_configured"] = messaging::has_bank_details(db);
  return out;
}

Json test_handler(Context& ctx) {
  const TestBody body = ctx.body(test_body());
  std::string token = trim(body.mp_access_token);
  if (token.empty()) {
    token = store::setting_get(ctx.db(), TOKEN_KEY);
    ctx.db().commit();  // no transaction stays open across the call
  }
  if (token.empty()) return Json{{"ok", false}, {"message", "Sin token configurado para probar."}};
  const auto [ok, message] = MercadoPagoGateway::test_token(token);
  return Json{{"ok", ok}, {"message", message}};
}

}  // namespace

std::string mask_token(std::string_view token) {
  const auto cps = code_points(token);
  if (cps.empty()) return "";
  std::string out;
  if (cps.size() <= 12) {
    for (size_t i = 0; i < cps.size(); ++i) out += "•";
    return out;
  }
  for (size_t i = 0; i < 8; ++i) out += cps[i];
  out += "…";
  for (size_t i = cps.size() - 4; i < cps.size(); ++i) out += cps[i];
  return out;
}

void register_payment_settings_routes(http::Router& router, Scheduler& scheduler) {
  router.get("/api/settings/payment", get_handler);
  router.put("/api/settings/payment",
             [&scheduler](Context& ctx) { return put_handler(ctx, scheduler); });
  router.post("/api/settings/payment/test", test_handler);
}

}  // namespace kv::billing
