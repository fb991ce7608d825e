// The Mercado Pago gateway: checkout preferences as payment links, the
// payments search the poller asks, webhook notifications authenticated by
// their signature and resolved by reading the payment, and a try of an
// access token. Configuration is read on every call (settings first, then
// the environment); nothing is cached, so instances are cheap and stateless.
// Secrets (the token, the webhook secret) are never logged or echoed.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "billing/gateway.h"

namespace kv::billing {

// The name Mercado Pago is registered under, stored in PaymentLink.gateway
// and accepted as the method of a payment request.
inline constexpr std::string_view MERCADOPAGO_GATEWAY = "mercadopago";
// The setting that holds the Mercado Pago access token.
inline constexpr const char* MP_ACCESS_TOKEN_SETTING = "payment.mp_access_token";

inline constexpr std::string_view MP_API_URL = "https://api.mercadopago.com";
// Replaces MP_API_URL (tests point it at a fake); plain http only on loopback.
inline constexpr const char* MP_API_URL_ENV = "KAVORIN_MP_API_URL";
inline constexpr std::chrono::seconds MP_CALL_TIMEOUT{15};
inline constexpr std::chrono::seconds MP_TOKEN_TRY_TIMEOUT{10};

class MercadoPagoGateway final : public BaseGateway {
 public:
  std::string name() const override { return std::string(MERCADOPAGO_GATEWAY); }
  std::string_view request_kind() const override;
  std::string not_configured_detail() const override;
  // True when an access token is available: the setting
  // MP_ACCESS_TOKEN_SETTING (read through `db`, errors ignored), else the
  // environment variable MP_ACCESS_TOKEN.
  bool is_configured(store::Session* db) const override;
  std::pair<bool, std::string> test_credentials(const std::string& token) const override {
    return test_token(token);
  }

  PaymentLinkResult create_link(
      store::Session& db, int64_t subscription_id, double amount, const std::string& description,
      const std::string& currency = std::string(DEFAULT_CURRENCY),
      const std::optional<std::string>& external_reference = std::nullopt) override;
  WebhookEvent verify_webhook(store::Session& db, const WebhookRequest& request) override;
  WebhookEvent check_paid(store::Session& db, const std::string& external_reference) override;

  // The payment with that id as a JSON object ({} for a JSON null); any
  // failure is raised.
  Json fetch_payment(store::Session& db, const std::string& payment_id);

  // Tries a token against the payments search without storing it; never
  // throws. Gives (ok, Spanish message).
  static std::pair<bool, std::string> test_token(const std::string& token);
};

// The signature Mercado Pago puts in x-signature's v1 for a notification:
// lower-case hex HMAC-SHA256 of "id:{data_id};request-id:{request_id};ts:{ts};",
// where data_id is the notification's data.id as it is signed
// (signed_data_id).
std::string mp_webhook_signature(const std::string& secret, const std::string& data_id,
                                 const std::string& request_id, const std::string& ts);

// data.id as the signature covers it: lower-cased when it is alphanumeric.
std::string signed_data_id(const std::string& data_id);

}  // namespace kv::billing
