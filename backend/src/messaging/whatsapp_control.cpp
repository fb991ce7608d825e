#include "messaging/whatsapp_control.h"

// Implementation notes.
//
// Provider calls never run inside a database transaction: what was read is
// committed before the provider is called, and the outcome is written in a
// new transaction.
//
// The send-all batch holds the auto-sender's lock for its whole length, so
// it never overlaps an auto-send cycle; when the lock is held it tries
// nothing. Each notification is marked "sending" and committed before its
// send, like in the auto-sender, so a crash mid-batch leaves rows that
// start-up puts back in the queue.

#include <array>
#include <mutex>

#include "core/clock.h"
#include "core/logging.h"
#include "core/text.h"
#include "http/errors.h"
#include "messaging/batch_progress.h"
#include "messaging/delivery_status.h"
#include "messaging/notification_queue.h"
#include "store/activity_log.h"
#include "store/column_codec.h"
#include "whatsapp/provider_registry.h"

namespace kv::messaging {

namespace {

using http::HttpError;
using whatsapp::WASendResult;

constexpr const char* NOT_FOUND = "Notificación no encontrada";
constexpr const char* NO_VALID_NUMBER =
    "El cliente no tiene número de WhatsApp válido (incluye código de país, ej: 56912345678)";
constexpr const char* CANNOT_CONNECT = "No se pudo conectar al servicio de WhatsApp";
constexpr const char* UNKNOWN_SEND_ERROR = "Error desconocido al enviar WhatsApp";
constexpr const char* NOTHING_TO_SEND = "Tenés que mandar 'message' o 'template'";

constexpr std::array<std::string_view, 9> TRANSIENT_MARKERS = {
    "no iniciado", "no disponible", "timeout",     "connection", "conexión",
    "503",         "502",           "unreachable", "no responde"};

constexpr NamedLogger LOG{"kavorin.whatsapp"};

// Lower case for matching: ASCII, and the accented capitals of Latin-1 that
// Spanish texts carry ("CONEXIÓN").
std::string lower_for_match(std::string_view text) {
  std::string out = to_lower_ascii(text);
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    const auto lead = static_cast<unsigned char>(out[i]);
    const auto next = static_cast<unsigned char>(out[i + 1]);
    if (lead == 0xC3 && next >= 0x80 && next <= 0x9E && next != 0x97) {
      out[i + 1] = static_cast<char>(next + 0x20);
      ++i;
    }
  }
  return out;
}

// After a failure inside the batch: a row this batch marked "sending" goes
// back to "pending".
void put_back(store::Session& db, int64_t id) {
  try {
    db.rollback();
    release_to_pending(db, id);
    db.commit();
  } catch (const std::exception& e) {
    db.rollback();
    LOG->error("[WA] no se pudo devolver notif {} a 'pending': {}", id, e.what());
  }
}

// The mean pause of the send-all pace, the least a row takes.
constexpr double SEND_ALL_SECONDS_PER_ROW = 1.5;

// The batch itself, run while the lock is held.
SendAllOutcome send_all_locked() {
  store::Session db;
  const auto pending = load_pending_notifications(db);
  db.commit();
  {
    // Keys are derived with no transaction open.
    std::vector<std::string> stored;
    for (const auto& n : pending) stored.push_back(n.stored_message);
    store::prefetch_column_keys(stored);
  }
  auto provider = whatsapp::get_active_wa();
  const Timestamp batch_time = utcnow();

  SendAllOutcome out;
  BatchTracker& progress = batch_tracker();
  const uint64_t batch = progress.start(int64_t(pending.size()), SEND_ALL_SECONDS_PER_ROW);
  struct Finish {
    BatchTracker& progress;
    uint64_t batch;
    ~Finish() { progress.finish(batch); }
  } finish{progress, batch};
  for (const auto& listed : pending) {
    const int64_t id = listed.id;
    const SendAllOutcome before = out;
    struct RowDone {
      BatchTracker& progress;
      const SendAllOutcome &before, &out;
      ~RowDone() {
        progress.row_done(out.sent > before.sent       ? RowOutcome::Sent
                          : out.errors > before.errors ? RowOutcome::Failed
                                                       : RowOutcome::Passed);
      }
    } row_done{progress, before, out};
    try {
      // Read again: a row sent, dismissed, rewritten or deleted since the
      // list was made is left as it is now.
      std::optional<QueuedNotification> n;
      {
        store::Session reader(store::SessionMode::Read);
        n = load_notification(reader, id);
      }
      if (!n || n->status != "pending") continue;
      const std::string phone = recipient_phone(*n);
      if (phone.empty()) {
        ++out.skipped;
        continue;
      }
      const std::string message = n->message();
      if (!claim_for_sending(db, id, n->stored_message)) {
        db.rollback();
        continue;
      }
      db.commit();
      const auto result = wa_send_message(*provider, phone, message);
      if (result.success) {
        if (record_sent(db, id, batch_time)) record_sent_message(db, id, result.message_id);
        ++out.sent;
      } else {
        release_to_pending(db, id);
        ++out.errors;
        LOG->warn("[WA] envío falló sub={}: {}",
                  n->subscription_id ? std::to_string(*n->subscription_id) : "-",
                  log_safe(result.error.value_or("")));
      }
      db.commit();
      pause_between_sends(SendPace::SendAll);
    } catch (const std::exception& e) {
      LOG->warn("[WA] excepción procesando notif {}: {}", id, log_safe(e.what()));
      put_back(db, id);
      ++out.errors;
    }
  }
  out.provider = provider->name();
  // Each row was committed as it went; the batch as a whole is one entry.
  if (out.sent + out.errors + out.skipped > 0) {
    store::record_activity(
        db, {.kind = store::activity::MESSAGES_SENT,
             .subject = out.provider,
             .after = Json{{"sent", out.sent}, {"errors", out.errors}, {"skipped", out.skipped}}});
    db.commit();
  }
  return out;
}

}  // namespace

int classify_wa_error(std::string_view error) {
  if (error.empty()) return 503;
  const std::string lowered = lower_for_match(error);
  for (auto marker : TRANSIENT_MARKERS)
    if (lowered.find(marker) != std::string::npos) return 503;
  return 400;
}

void refuse_failed_send(const WASendResult& result) {
  if (result.success) return;
  const std::string error = result.error.value_or("");
  throw HttpError(classify_wa_error(error), error.empty() ? UNKNOWN_SEND_ERROR : error);
}

WASendResult send_direct(const DirectSend& send) {
  const bool has_template = send.template_name && !send.template_name->empty();
  if (send.message.empty() && !has_template) throw HttpError(400, NOTHING_TO_SEND);

  WASendResult result;
  try {
    auto provider = whatsapp::get_active_wa();
    if (has_template) {
      result = provider->send_template(
          send.phone,
          whatsapp::TemplateMessage{*send.template_name, send.template_lang, send.template_params});
    } else {
      result = provider->send_text(send.phone, send.message);
    }
  } catch (const std::exception& e) {
    LOG->error("[WA] send falló: {}", log_safe(e.what()));
    throw HttpError(503, CANNOT_CONNECT);
  }
  refuse_failed_send(result);
  return result;
}

WASendResult send_notification_now(int64_t notification_id) {
  store::Session db;
  const auto n = load_notification(db, notification_id);
  db.commit();
  if (!n) throw HttpError(404, NOT_FOUND);
  const std::string phone = recipient_phone(*n);
  if (phone.empty()) throw HttpError(400, NO_VALID_NUMBER);
  const std::string message = n->message();

  WASendResult result;
  try {
    auto provider = whatsapp::get_active_wa();
    result = wa_send_message(*provider, phone, message);
  } catch (const std::exception& e) {
    LOG->error("[WA] send-notification falló: {}", log_safe(e.what()));
    throw HttpError(503, CANNOT_CONNECT);
  }
  refuse_failed_send(result);
  if (mark_sent(db, notification_id, utcnow()))
    record_sent_message(db, notification_id, result.message_id);
  db.commit();
  return result;
}

SendAllOutcome send_all_pending_now() {
  std::unique_lock batch(auto_send_lock(), std::try_to_lock);
  if (!batch.owns_lock()) return SendAllOutcome{.batch_running = true};
  SendAllOutcome out;
  try {
    out = send_all_locked();
  } catch (...) {
    batch.unlock();
    run_deferred_cycle();
    throw;
  }
  batch.unlock();
  run_deferred_cycle();
  return out;
}

}  // namespace kv::messaging
