#include "billing/payment_settings.h"

#include <vector>

#include "billing/gateway.h"
#include "billing/mercadopago.h"
#include "core/text.h"
#include "messaging/message_texts.h"
#include "store/activity_log.h"
#include "store/settings.h"

namespace kv::billing {

namespace {

std::string bank_key(const BankSetting& s) { return std::string("payment.") + s.name; }

// Code points of a UTF-8 text (JSON texts are valid UTF-8).
std::vector<std::string_view> code_points(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    // Bytes of the form 10xxxxxx continue the current character, so "é" (C3 A9) becomes one piece
    // of two bytes.
    size_t len = 1;
    while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

// Up to 12 code points are replaced entirely by bullets. A token of 20 shows its first 8 and last
// 4 around an ellipsis. Counting code points avoids cutting a character in half.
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

TokenState token_state(store::Session& db) {
  const std::string token = store::setting_get(db, MP_ACCESS_TOKEN_SETTING);
  return {mask_token(token), !token.empty()};
}

std::string business_currency(store::Session& db) {
  return store::setting_get(db, CURRENCY_SETTING, DEFAULT_CURRENCY);
}

PaymentSettings load_payment_settings(store::Session& db) {
  PaymentSettings s;
  s.token = token_state(db);
  s.currency = business_currency(db);
  s.poll_interval_minutes = store::setting_get_int(db, POLL_INTERVAL_SETTING, DEFAULT_POLL_MINUTES);
  s.is_real_configured = is_gateway_configured(MERCADOPAGO_GATEWAY, &db);
  s.bank_configured = messaging::has_bank_details(db);
  for (size_t i = 0; i < BANK_SETTINGS.size(); ++i)
    s.bank[i] = store::setting_get(db, bank_key(BANK_SETTINGS[i]));
  return s;
}

void save_payment_settings(store::Session& db, const PaymentSettingsChange& change) {
  std::vector<store::WatchedSetting> watched = {
      {CURRENCY_SETTING, std::string(DEFAULT_CURRENCY)},
      {POLL_INTERVAL_SETTING, std::to_string(DEFAULT_POLL_MINUTES)},
      {MP_ACCESS_TOKEN_SETTING, ""}};
  for (const BankSetting& s : BANK_SETTINGS) watched.push_back({bank_key(s), ""});
  const store::SettingsWatch watch(db, std::move(watched));
  if (change.currency) store::setting_set(db, CURRENCY_SETTING, *change.currency);
  if (change.poll_interval_minutes)
    store::setting_set(db, POLL_INTERVAL_SETTING, std::to_string(*change.poll_interval_minutes));
  if (change.mp_access_token == CLEAR_TOKEN)
    store::setting_set(db, MP_ACCESS_TOKEN_SETTING, "");
  else if (!change.mp_access_token.empty())
    store::setting_set(db, MP_ACCESS_TOKEN_SETTING, trim(change.mp_access_token));
  for (size_t i = 0; i < BANK_SETTINGS.size(); ++i)
    if (change.bank[i]) store::setting_set(db, bank_key(BANK_SETTINGS[i]), trim(*change.bank[i]));
  watch.record_changes(db);
}

TokenTrial try_access_token(store::Session& db, std::string_view given) {
  std::string token = trim(given);
  if (token.empty()) {
    token = store::setting_get(db, MP_ACCESS_TOKEN_SETTING);
    db.commit();  // no transaction stays open across the call
  }
  if (token.empty()) return {false, "Sin token configurado para probar."};
  auto [ok, message] = get_gateway(MERCADOPAGO_GATEWAY)->test_credentials(token);
  return {ok, std::move(message)};
}

}  // namespace kv::billing
