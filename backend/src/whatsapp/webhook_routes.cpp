#include "whatsapp/webhook_routes.h"

// Implementation notes.
//
// The signature is computed over the body exactly as it arrived, before any
// parsing. A status's time is the Unix time the event carries in
// `timestamp`, or the time it was received when that is missing or not a
// number. Bodies that are JSON but not of the expected shape (a list where
// an object belongs) are read as holding nothing, never as a failure, so the
// Cloud API does not keep sending them again.

#include <fmt/format.h>

#include <cstdlib>

#include "core/clock.h"
#include "core/logging.h"
#include "core/text.h"
#include "crypto/hmac.h"
#include "messaging/delivery_status.h"
#include "whatsapp/cloud_provider.h"

namespace kv::whatsapp {

namespace {

using http::Context;
using http::HttpError;

constexpr size_t INBOUND_TEXT_CHARS = 200;
constexpr int64_t LAST_UNIX_SECOND = 253402300799;  // 9999-12-31 23:59:59

std::shared_ptr<spdlog::logger> log() {
  static auto* l = new std::shared_ptr<spdlog::logger>(kv::logger("kavorin.whatsapp.webhook"));
  return *l;
}

const Json& member(const Json& obj, const char* key) {
  static const Json* null_value = new Json(nullptr);
  if (!obj.is_object()) return *null_value;
  auto it = obj.find(key);
  return it == obj.end() ? *null_value : *it;
}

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

// A text quoted for the log, its special characters escaped: single quotes
// unless it holds one and no double quote.
std::string log_quoted(std::string_view text) {
  const bool use_double =
      text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos;
  const char quote = use_double ? '"' : '\'';
  std::string out(1, quote);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == quote || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  out += quote;
  return out;
}

Timestamp status_time(const Json& status) {
  const std::string text = text_member(status, "timestamp");
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
      text.size() <= 12) {
    const int64_t seconds = std::strtoll(text.c_str(), nullptr, 10);
    if (seconds > 0 && seconds <= LAST_UNIX_SECOND) return Timestamp{std::chrono::seconds(seconds)};
  }
  return utcnow();
}

Json verify(Context& ctx) {
  const std::string mode = ctx.query_text("hub.mode");
  const std::string token = ctx.query_text("hub.verify_token");
  const std::string challenge = ctx.query_text("hub.challenge");
  const std::string expected = CloudProvider::load_cfg().webhook_verify_token;
  if (mode != "subscribe" || expected.empty() || !crypto::constant_time_equal(token, expected))
    throw HttpError(403, "verify_token inválido");
  ctx.res.status = 200;
  ctx.res.set_content(challenge, "text/plain; charset=utf-8");
  ctx.mark_raw_response();
  return Json();
}

Json receive(Context& ctx) {
  const std::string& raw = ctx.req.body;
  if (const std::string secret = CloudProvider::load_cfg().app_secret; !secret.empty()) {
    const std::string expected = "sha256=" + hex_encode(crypto::hmac_sha256(secret, raw));
    if (!ctx.req.has_header("x-hub-signature-256") ||
        !crypto::constant_time_equal(ctx.req.get_header_value("x-hub-signature-256"), expected)) {
      log()->warn("[WA Webhook] firma inválida");
      throw HttpError(403, "Firma inválida");
    }
  }

  Json payload = Json::object();
  if (!raw.empty()) {
    try {
      payload = Json::parse(raw);
    } catch (const Json::exception& e) {
      log()->warn("[WA Webhook] body inválido: {}", e.what());
      return Json{{"ok", false}, {"reason", "bad body"}};
    }
  }
  if (text_member(payload, "object") != "whatsapp_business_account")
    return Json{{"ok", true}, {"ignored", true}};

  int updated = 0;
  auto& db = ctx.db();
  for (const Json& entry : list_of(payload, "entry")) {
    for (const Json& change : list_of(entry, "changes")) {
      const Json& value = member(change, "value");
      for (const Json& status : list_of(value, "statuses")) {
        const std::string id = text_member(status, "id");
        const std::string state = text_member(status, "status");
        if (id.empty() || state.empty()) continue;
        log()->info("[WA Webhook] status={} wa_msg_id={}", state, id);
        messaging::record_delivery_status(db, id, state, status_time(status));
        ++updated;
      }
      for (const Json& message : list_of(value, "messages")) {
        const std::string body = text_member(member(message, "text"), "body");
        log()->info("[WA Webhook] inbound from={} text={}", text_member(message, "from"),
                    log_quoted(first_chars(body, INBOUND_TEXT_CHARS)));
      }
    }
  }
  db.commit();
  return Json{{"ok", true}, {"updated", updated}};
}

}  // namespace

void register_whatsapp_webhook_routes(http::Router& router) {
  router.get("/api/webhooks/whatsapp", verify);
  router.post("/api/webhooks/whatsapp", receive);
}

}  // namespace kv::whatsapp
