#include "messaging/whatsapp_webhook.h"

// Implementation notes.
//
// The signature is computed over the body exactly as it arrived, before any
// parsing. A status's time is the Unix time the event carries in
// `timestamp`, or the time it was received when that is missing or not a
// number. Bodies that are JSON but not of the expected shape (a list where
// an object belongs) are read as holding nothing, never as a failure, so the
// Cloud API does not keep sending them again.

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/logging.h"
#include "core/text.h"
#include "crypto/hmac.h"
#include "http/errors.h"
#include "messaging/delivery_status.h"
#include "whatsapp/cloud_provider.h"

namespace kv::messaging {

namespace {

using Json = nlohmann::ordered_json;
using http::HttpError;

constexpr size_t INBOUND_TEXT_CHARS = 200;
constexpr int64_t LAST_UNIX_SECOND = 253402300799;  // 9999-12-31 23:59:59

constexpr NamedLogger LOG{"kavorin.whatsapp.webhook"};

const Json& member(const Json& obj, const char* key) { return http::member_or_null(obj, key); }

// The elements of a list member; nothing when it is absent or not a list.
const Json& list_of(const Json& obj, const char* key) {
  static const Json* empty = new Json(Json::array());
  const Json& v = member(obj, key);
  return v.is_array() ? v : *empty;
}

// A member as text: "" when absent, null, empty or false.
std::string text_member(const Json& obj, const char* key) {
  const Json& v = member(obj, key);
  if (v.is_null() || (v.is_boolean() && !v.get<bool>())) return "";
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// A text quoted for the log: single quotes unless it holds one and no double
// quote, the quote and the backslash escaped, control characters as log_safe
// writes them.
std::string log_quoted(std::string_view text) {
  const bool use_double =
      text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos;
  const char quote = use_double ? '"' : '\'';
  std::string escaped;
  escaped.reserve(text.size());
  for (const char ch : text) {
    if (ch == quote || ch == '\\') escaped += '\\';
    escaped += ch;
  }
  return quote + log_safe(escaped) + quote;
}

Timestamp status_time(const Json& status) {
  const std::string text = text_member(status, "timestamp");
  if (text.size() <= 12) {
    const auto seconds = parse_digits(text);
    if (seconds && *seconds > 0 && *seconds <= uint64_t(LAST_UNIX_SECOND))
      return Timestamp{std::chrono::seconds(int64_t(*seconds))};
  }
  return utcnow();
}

}  // namespace

void check_webhook_handshake(std::string_view mode, std::string_view token) {
  const std::string expected = whatsapp::CloudProvider::load_cfg().webhook_verify_token;
  if (mode != "subscribe" || expected.empty() || !crypto::constant_time_equal(token, expected))
    throw HttpError(403, "verify_token inválido");
}

void check_webhook_signature(const std::string& raw_body,
                             const std::optional<std::string>& signature_header) {
  const std::string secret = whatsapp::CloudProvider::load_cfg().app_secret;
  if (secret.empty()) return;
  const std::string expected = "sha256=" + hex_encode(crypto::hmac_sha256(secret, raw_body));
  if (!signature_header || !crypto::constant_time_equal(*signature_header, expected)) {
    LOG->warn("[WA Webhook] firma inválida");
    throw HttpError(403, "Firma inválida");
  }
}

WebhookPayload read_webhook_payload(const std::string& raw_body) {
  WebhookPayload out;
  Json payload = Json::object();
  if (!raw_body.empty()) {
    try {
      payload = Json::parse(raw_body);
    } catch (const Json::exception& e) {
      LOG->warn("[WA Webhook] body inválido: {}", log_safe(e.what()));
      out.kind = WebhookPayload::Kind::BadBody;
      return out;
    }
  }
  if (text_member(payload, "object") != "whatsapp_business_account") {
    out.kind = WebhookPayload::Kind::Ignored;
    return out;
  }
  for (const Json& entry : list_of(payload, "entry")) {
    for (const Json& change : list_of(entry, "changes")) {
      const Json& value = member(change, "value");
      WebhookChange read;
      for (const Json& status : list_of(value, "statuses")) {
        WebhookStatus s{text_member(status, "id"), text_member(status, "status"), {}};
        if (s.wa_message_id.empty() || s.status.empty()) continue;
        s.at = status_time(status);
        read.statuses.push_back(std::move(s));
      }
      for (const Json& message : list_of(value, "messages"))
        read.messages.push_back(
            {text_member(message, "from"), text_member(member(message, "text"), "body")});
      out.changes.push_back(std::move(read));
    }
  }
  return out;
}

int record_webhook_changes(store::Session& db, const std::vector<WebhookChange>& changes) {
  int updated = 0;
  for (const auto& change : changes) {
    for (const auto& status : change.statuses) {
      LOG->info("[WA Webhook] status={} wa_msg_id={}", log_safe(status.status),
                log_safe(status.wa_message_id));
      record_delivery_status(db, status.wa_message_id, status.status, status.at);
      ++updated;
    }
    for (const auto& message : change.messages)
      LOG->info("[WA Webhook] inbound from={} text={}", log_safe(message.from),
                log_quoted(first_chars(message.text, INBOUND_TEXT_CHARS)));
  }
  return updated;
}

}  // namespace kv::messaging
