// The sends the operator starts by hand through the active WhatsApp provider:
// a free message, one queued notification now, or the whole queue in one
// batch that shares the auto-sender's lock. Failures are refusals
// (HttpError) with the status classify_wa_error gives. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "whatsapp/provider.h"

namespace kv::messaging {

// The HTTP status of a provider failure: 503 for a transient one (an empty
// text, or one naming a missing service, a lost connection, a time-out, a
// 502 or 503 of a back end), 400 for anything else.
int classify_wa_error(std::string_view error);

// Refuses a failed send: its error with the status classify_wa_error gives,
// or "Error desconocido al enviar WhatsApp" when it has none.
void refuse_failed_send(const whatsapp::WASendResult& result);

// A message the operator sends to any number: a text, or a pre-approved
// template when `template_name` is set and not empty.
struct DirectSend {
  std::string phone;
  std::string message;
  std::optional<std::string> template_name;
  std::string template_lang;
  std::vector<std::string> template_params;
};

// Sends it and gives the successful result. Refuses with 400 when it has
// neither text nor template, with 503 when the provider throws, and failed
// sends as refuse_failed_send.
whatsapp::WASendResult send_direct(const DirectSend& send);

// Sends one notification now, whatever its state: 404 when there is none,
// 400 when its client has no usable number, then as send_direct. A success
// marks it sent and keeps the message id. Opens its own sessions; no
// transaction is open while the provider is called.
whatsapp::WASendResult send_notification_now(int64_t notification_id);

struct SendAllOutcome {
  // Another batch held the lock: nothing was tried.
  bool batch_running = false;
  int sent = 0;
  int errors = 0;
  int skipped = 0;  // no usable number
  std::string provider;
};

// Sends every pending notification under the auto-sender's lock (taken
// without waiting), each marked "sending" and committed before its send, as
// the auto-sender does; then runs the cycle a trigger left to this batch.
// Opens its own sessions.
SendAllOutcome send_all_pending_now();

}  // namespace kv::messaging
