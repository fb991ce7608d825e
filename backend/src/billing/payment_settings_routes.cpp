/*
 * Turns requests on the payment settings into calls of the settings functions, and their results
 * into JSON. Two body schemas parse and validate what is sent, sharing one token reader that masks
 * whatever it refuses. A save stores the change, commits, moves the poll job and loads the
 * settings again, in that order, so the answer shows what is stored. The token test validates its
 * body and hands the token on, committing nothing itself.
 */
#include "billing/payment_settings_routes.h"

#include "billing/payment_settings.h"
#include "core/logging.h"
#include "core/text.h"

namespace kv::billing {

namespace {

constexpr NamedLogger LOG{"main"};

using http::Context;
using http::Json;

// Rewrites the text in place and returns nullopt on every path: " clp " becomes "CLP". A blank
// currency that is sent becomes DEFAULT_CURRENCY, unlike an absent one, which keeps the stored
// value.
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
  // Leaves the field at "", which a save takes as "keep the stored token" and a test as "try the
  // stored token".
  if (!value) return;
  // The list may already hold other fields' items; those from this index on belong to the token.
  const size_t before = errors.size();
  if (auto text = http::detail::read_text(*value, loc, {.max_length = 200}, errors)) {
    out.mp_access_token = std::move(*text);
    return;
  }
  // With two items before and one added, only errors[2] is rewritten. A value that is not text
  // gets fixed dots, since get<std::string>() would throw on it.
  for (size_t i = before; i < errors.size(); ++i)
    errors[i].input =
        value->is_string() ? Json(mask_token(value->get<std::string>())) : Json("•••");
}

// A setting the body may leave out, which then keeps its stored value; a
// value that is given (null included) must pass the rule.
template <class Body, class V, class Rule>
auto kept_when_absent(std::optional<V> Body::*member, Rule rule,
                      std::optional<V> (*read)(const Json&, const Json&, const Rule&,
                                               http::detail::Errors&)) {
  // Captures by copy, because the closure lives on in a static schema after this call has
  // returned.
  return [=](const Json* value, const Json& loc, Body& out, http::detail::Errors& errors) {
    if (value) out.*member = read(*value, loc, rule, errors);
  };
}

const http::BodySchema<PaymentSettingsChange>& settings_body() {
  using Body = PaymentSettingsChange;
  // Built once, at the first call; the language makes this initialisation safe when several worker
  // threads arrive together.
  static const auto schema = [] {
    auto s =
        http::BodySchema<Body>()
            .custom("mp_access_token", read_token<Body>)
            .custom("currency",
                    kept_when_absent(&Body::currency,
                                     http::TextRule{.max_length = 8, .check = normalise_currency},
                                     &http::detail::read_text))
            .custom("poll_interval_minutes",
                    kept_when_absent(&Body::poll_interval_minutes, http::IntRule{.ge = 1, .le = 60},
                                     &http::detail::read_int));
    for (size_t i = 0; i < BANK_SETTINGS.size(); ++i) {
      const BankSetting field = BANK_SETTINGS[i];
      // The index and the field are copied, as the loop's variables are gone when a request runs
      // this.
      s.custom(field.name, [i, field](const Json* value, const Json& loc, Body& out,
                                      http::detail::Errors& errors) {
        // Null counts as absent here, whereas kept_when_absent passes a null to its rule.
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

Json get_handler(Context& ctx) {
  const PaymentSettings s = load_payment_settings(ctx.db());
  Json out;
  out["mp_access_token_masked"] = s.token.masked;
  out["mp_access_token_set"] = s.token.set;
  out["currency"] = s.currency;
  out["poll_interval_minutes"] = s.poll_interval_minutes;
  out["is_real_configured"] = s.is_real_configured;
  out["bank_configured"] = s.bank_configured;
  for (size_t i = 0; i < BANK_SETTINGS.size(); ++i) out[BANK_SETTINGS[i].name] = s.bank[i];
  return out;
}

// Called after the commit, so a failure is only logged: the new interval is already stored and the
// request still succeeds.
void reschedule_poll(Scheduler& scheduler, int64_t minutes) {
  try {
    if (!scheduler.reschedule("payment_poll", Every{std::chrono::minutes{minutes}}))
      LOG->debug("No se pudo reprogramar payment_poll: {}", "job no registrado");
  } catch (const std::exception& e) {
    LOG->debug("No se pudo reprogramar payment_poll: {}", e.what());
  }
}

Json put_handler(Context& ctx, Scheduler& scheduler) {
  const PaymentSettingsChange change = ctx.body(settings_body());
  store::Session& db = ctx.db();
  save_payment_settings(db, change);
  // Committed before the job is moved, so a failed commit cannot leave the scheduler on an
  // interval that was never stored.
  db.commit();
  if (change.poll_interval_minutes) reschedule_poll(scheduler, *change.poll_interval_minutes);

  // Loaded again because the change holds only what was sent: a body with just a currency must
  // still report the stored token's mask.
  const PaymentSettings s = load_payment_settings(db);
  Json out;
  out["ok"] = true;
  out["is_real_configured"] = s.is_real_configured;
  out["mp_access_token_masked"] = s.token.masked;
  out["mp_access_token_set"] = s.token.set;
  out["bank_configured"] = s.bank_configured;
  return out;
}

Json test_handler(Context& ctx) {
  const TestBody body = ctx.body(test_body());
  const TokenTrial trial = try_access_token(ctx.db(), body.mp_access_token);
  return Json{{"ok", trial.ok}, {"message", trial.message}};
}

}  // namespace

// The PUT handler keeps a reference to the scheduler, which must therefore outlive the router's
// use of it.
void register_payment_settings_routes(http::Router& router, Scheduler& scheduler) {
  router.get("/api/settings/payment", get_handler);
  router.put("/api/settings/payment",
             [&scheduler](Context& ctx) { return put_handler(ctx, scheduler); });
  router.post("/api/settings/payment/test", test_handler);
}

}  // namespace kv::billing
