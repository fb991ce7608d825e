// What the WhatsApp Cloud API's webhook brings and what is done with it: the
// verification handshake, the signature over the raw body, the delivery
// statuses (each recorded with the notification whose message it concerns)
// and the incoming messages (logged). Plain functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "store/session.h"

namespace kv::messaging {

// Refuses (403 "verify_token inválido") a handshake whose mode is not
// "subscribe" or whose token is not the configured verify token, and every
// handshake while none is configured.
void check_webhook_handshake(std::string_view mode, std::string_view token);

// When an app secret is configured, refuses (403 "Firma inválida") a body
// whose "sha256=" signature header is missing or does not match the body as
// it arrived.
void check_webhook_signature(const std::string& raw_body,
                             const std::optional<std::string>& signature_header);

struct WebhookStatus {
  std::string wa_message_id;
  std::string status;
  // The event's Unix time, or the time it was read when it carries none.
  Timestamp at;
};

struct WebhookInbound {
  std::string from;
  std::string text;
};

// One change of an event, in the order the body lists them.
struct WebhookChange {
  std::vector<WebhookStatus> statuses;
  std::vector<WebhookInbound> messages;
};

struct WebhookPayload {
  enum class Kind {
    BadBody,  // not JSON
    Ignored,  // JSON, but not an event of a WhatsApp business account
    Events,
  };
  Kind kind = Kind::Events;
  std::vector<WebhookChange> changes;
};

// Reads an event body. Parts of an unexpected shape (a list where an object
// belongs) hold nothing; statuses without id or state are left out.
WebhookPayload read_webhook_payload(const std::string& raw_body);

// Records each status with its notification and logs the incoming messages;
// gives the number of statuses read. Writes in the caller's session; the
// caller commits.
int record_webhook_changes(store::Session& db, const std::vector<WebhookChange>& changes);

}  // namespace kv::messaging
