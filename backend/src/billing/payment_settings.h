// The payment settings: the Mercado Pago access token (shown masked only),
// the currency of new links, the poll interval of pending links and the
// bank-transfer details, and the try of an access token against the gateway.
// Stateless; every function works in the caller's session.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/money.h"
#include "store/session.h"

namespace kv::billing {

// The token a change gives to clear the stored one.
inline constexpr const char* CLEAR_TOKEN = "__clear__";
inline constexpr int64_t DEFAULT_POLL_MINUTES = 5;

inline constexpr const char* CURRENCY_SETTING = "payment.currency";
inline constexpr const char* POLL_INTERVAL_SETTING = "payment.poll_interval_minutes";

// A bank detail: its name in the settings body and answers (its setting is
// "payment." + name) and its longest value.
struct BankSetting {
  const char* name;
  size_t max_length;
};
inline constexpr std::array<BankSetting, 7> BANK_SETTINGS{{{"bank_holder", 120},
                                                           {"bank_document", 60},
                                                           {"bank_name", 120},
                                                           {"bank_account_type", 60},
                                                           {"bank_account_number", 60},
                                                           {"bank_email", 120},
                                                           {"bank_extra", 400}}};

// "" for "", one "•" per character up to 12 characters, else the first 8,
// "…" and the last 4.
std::string mask_token(std::string_view token);

// The stored token as the operator may see it.
struct TokenState {
  std::string masked;
  bool set = false;
};
TokenState token_state(store::Session& db);

// The currency of new links: the setting, DEFAULT_CURRENCY when unset.
std::string business_currency(store::Session& db);

struct PaymentSettings {
  TokenState token;
  std::string currency;
  int64_t poll_interval_minutes = DEFAULT_POLL_MINUTES;
  bool is_real_configured = false;                     // a token in the settings or the environment
  bool bank_configured = false;                        // a labelled bank detail is set
  std::array<std::string, BANK_SETTINGS.size()> bank;  // in BANK_SETTINGS order
};
PaymentSettings load_payment_settings(store::Session& db);

// A change of the settings, as validated; what it leaves empty keeps its
// stored value.
struct PaymentSettingsChange {
  std::string mp_access_token;  // "" keeps the stored one, CLEAR_TOKEN clears it
  std::optional<std::string> currency;
  std::optional<int64_t> poll_interval_minutes;
  // In BANK_SETTINGS order.
  std::array<std::optional<std::string>, BANK_SETTINGS.size()> bank;
};
// Stores the change, the token and the bank details trimmed; the caller
// commits.
void save_payment_settings(store::Session& db, const PaymentSettingsChange& change);

struct TokenTrial {
  bool ok = false;
  std::string message;
};
// Tries the given token (trimmed), or the stored one when it is blank,
// without storing it. Reading the stored token ends the session's
// transaction, so that none is open during the call. Never throws for the
// gateway's failures.
TokenTrial try_access_token(store::Session& db, std::string_view given);

}  // namespace kv::billing
