/*
 * Turns user-interface requests into calls on the active WhatsApp provider, and the provider's
 * results into JSON or an HttpError. Handlers that need a provider ask get_active_wa() on each
 * request, so a changed choice applies from the next one. Send results go through send_answer and
 * session-control results through control_answer; both let classify_wa_error pick the HTTP status
 * from the failure text. The single-notification route writes to the queue only after a successful
 * send, while the batch route writes before and after each one.
 */
#include "whatsapp/control_routes.h"

// Implementation notes.
//
// Provider calls never run inside a database transaction: a handler commits
// what it read before it calls the provider and writes the outcome in a new
// transaction of its session.
//
// The send-all batch runs inside the request and holds the auto-sender's lock
// for its whole length, so it never overlaps an auto-send cycle; when the lock
// is held it answers at once with zero counts. Each notification is marked
// "sending" and committed before its send, like in the auto-sender, so a
// crash mid-batch leaves rows that start-up puts back in the queue.

#include <fmt/format.h>

#include <array>
#include <mutex>

#include "core/clock.h"
#include "core/logging.h"
#include "core/text.h"
#include "messaging/delivery_status.h"
#include "messaging/notification_queue.h"
#include "store/column_codec.h"
#include "whatsapp/provider.h"
#include "whatsapp/service_log.h"

namespace kv::whatsapp {

namespace {

using http::Context;
using http::HttpError;

constexpr const char* NOT_FOUND = "Notificación no encontrada";
constexpr const char* NO_VALID_NUMBER =
    "El cliente no tiene número de WhatsApp válido (incluye código de país, ej: 56912345678)";
constexpr const char* CANNOT_CONNECT = "No se pudo conectar al servicio de WhatsApp";
constexpr const char* UNKNOWN_SEND_ERROR = "Error desconocido al enviar WhatsApp";
constexpr const char* NOTHING_TO_SEND = "Tenés que mandar 'message' o 'template'";
constexpr const char* QR_NOT_NEEDED =
    "Cloud API no requiere QR — el número se configuró en Meta Business";
constexpr const char* QR_NOT_USED = "Cloud API no usa QR — reconfigura el token en Meta Business";
constexpr const char* BATCH_RUNNING = "Ya hay un envío en curso, espera unos segundos";

// Entries must be in lower case, because they are searched for in lowered text. Their order is
// irrelevant, as one hit is enough. Keep the array size equal to the number of entries: a surplus
// slot would be an empty string, which find() matches in any text, and every failure would become
// a 503.
constexpr std::array<std::string_view, 9> TRANSIENT_MARKERS = {
    "no iniciado", "no disponible", "timeout",     "connection", "conexión",
    "503",         "502",           "unreachable", "no responde"};

// The shared pointer lives on the heap and is never freed, so the logger stays usable while the
// process runs its exit handlers.
std::shared_ptr<spdlog::logger> log() {
  static auto* l = new std::shared_ptr<spdlog::logger>(kv::logger("kavorin.whatsapp"));
  return *l;
}

// Lower case for matching: ASCII, and the accented capitals of Latin-1 that
// Spanish texts carry ("CONEXIÓN").
std::string lower_for_match(std::string_view text) {
  // The text keeps its length in bytes: both steps replace bytes in place.
  std::string out = to_lower_ascii(text);
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    const auto lead = static_cast<unsigned char>(out[i]);
    const auto next = static_cast<unsigned char>(out[i + 1]);
    // In UTF-8 these capitals are 0xC3 followed by 0x80 to 0x9E, and the small letter lies 0x20
    // higher: "Ó" is C3 93 and becomes C3 B3, "ó". 0x97 is left out because it is the
    // multiplication sign, which the same shift would turn into the division sign.
    if (lead == 0xC3 && next >= 0x80 && next <= 0x9E && next != 0x97) {
      out[i + 1] = static_cast<char>(next + 0x20);
      ++i;
    }
  }
  return out;
}

// An absent value becomes an explicit JSON null, so the key is present in the answer either way.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// ---- Bodies.

struct WaSendBody {
  std::string phone;
  std::string message;
  // Absent and empty mean the same to send_route: no template.
  std::optional<std::string> template_name;
  std::string template_lang;
  std::vector<std::string> template_params;
};

// Reads the optional template parameters. A missing list leaves them empty without an error. A
// refused element does not end the loop, so the elements after it are still checked in the same
// pass.
void read_text_list(const Json* value, const Json& loc, WaSendBody& out,
                    http::detail::Errors& errors) {
  if (!value) return;
  if (!http::detail::require_list(*value, loc, errors)) return;
  for (size_t i = 0; i < value->size(); ++i) {
    // Each element gets its own copy of the location with its index added, so an error points at
    // the element and not just at the list.
    Json element_loc = loc;
    element_loc.push_back(i);
    if (auto v = http::detail::read_text((*value)[i], element_loc, {}, errors))
      out.template_params.push_back(std::move(*v));
  }
}

// Built once, on first use, and then shared read-only by the worker threads; the initialisation of
// a local static is thread-safe. Neither "message" nor "template" is required here, as the rule
// that one of them must be present spans two fields and is checked in send_route.
const http::BodySchema<WaSendBody>& send_schema() {
  static const auto schema =
      http::BodySchema<WaSendBody>()
          .text("phone", &WaSendBody::phone, {.required = true, .min_length = 7, .max_length = 20})
          .text("message", &WaSendBody::message, {.default_value = "", .max_length = 4096})
          .optional_text("template", &WaSendBody::template_name, {.max_length = 120})
          .text("template_lang", &WaSendBody::template_lang,
                {.default_value = "es", .max_length = 10})
          .custom("template_params", read_text_list);
  return schema;
}

// ---- Answers.

// The answer of a successful send, or the refusal of a failed one.
Json send_answer(const WASendResult& result) {
  // The status is taken from the provider's own text, before the fallback replaces an empty one.
  // An empty text therefore gives 503, whereas the fallback wording holds no transient marker and
  // would give 400.
  if (!result.success) {
    const std::string error = result.error.value_or("");
    throw HttpError(classify_wa_error(error), error.empty() ? UNKNOWN_SEND_ERROR : error);
  }
  return Json{
      {"success", true}, {"to", result.to}, {"message_id", optional_json(result.message_id)}};
}

// The result of a session-control call, or its refusal.
Json control_answer(const Json& result, const char* fallback) {
  // Each test guards the next: reading a missing key of a const object is undefined, and
  // get<bool>() throws on another type. Only a real boolean true counts as success; 1 or "true" is
  // handled as a failure.
  const bool ok = result.is_object() && result.contains("success") &&
                  result["success"].is_boolean() && result["success"].get<bool>();
  if (ok) return result;
  std::string error;
  // An error that is not a string is turned into its JSON text, and that text is what gets
  // classified: {"code":503} contains "503" and so answers 503.
  if (result.is_object() && result.contains("error") && !result["error"].is_null())
    error =
        result["error"].is_string() ? result["error"].get<std::string>() : result["error"].dump();
  throw HttpError(classify_wa_error(error), error.empty() ? fallback : error);
}

// ---- Routes.

Json status_route(Context&) {
  auto provider = get_active_wa();
  const WAStatus st = provider->status();
  Json out{{"status", st.status},
           {"phone", optional_json(st.phone)},
           {"name", optional_json(st.name)},
           {"provider", st.provider},
           {"last_error", optional_json(st.last_error)},
           {"supports_qr", provider->supports_qr()}};
  // Merged last, so an extra entry with the same key as one above replaces it.
  if (st.extra.is_object())
    for (const auto& [key, value] : st.extra.items()) out[key] = value;
  return out;
}

Json qr_route(Context&) {
  auto provider = get_active_wa();
  // A provider without QR codes gets a normal answer with a null image and an explanation, so a
  // page that polls this route does not see a failure. force_new_qr_route refuses the same case
  // with a 400.
  if (!provider->supports_qr())
    return Json{
        {"status", provider->status().status}, {"qr_image", nullptr}, {"error", QR_NOT_NEEDED}};
  const auto qr = provider->get_qr();
  // Read after get_qr(), so the status reported is no older than the image it accompanies.
  const WAStatus st = provider->status();
  return Json{{"status", st.status}, {"qr_image", optional_json(qr)}};
}

Json send_route(Context& ctx) {
  const WaSendBody body = ctx.body(send_schema());
  // When both a template and a message are given, the template is sent and the message is ignored.
  const bool has_template = body.template_name && !body.template_name->empty();
  if (body.message.empty() && !has_template) throw HttpError(400, NOTHING_TO_SEND);

  WASendResult result;
  // Only the provider calls are inside the try. send_answer runs after it, so the HttpError it
  // throws for a refused send keeps its own status and is not replaced by the 503 below.
  try {
    auto provider = get_active_wa();
    if (has_template) {
      result = provider->send_template(
          body.phone,
          TemplateMessage{*body.template_name, body.template_lang, body.template_params});
    } else {
      result = provider->send_text(body.phone, body.message);
    }
  } catch (const std::exception& e) {
    log()->error("[WA] send falló: {}", e.what());
    throw HttpError(503, CANNOT_CONNECT);
  }
  return send_answer(result);
}

Json send_notification_route(Context& ctx) {
  const int64_t nid = ctx.path_int("nid");
  auto& db = ctx.db();
  const auto n = messaging::load_notification(db, nid);
  // Ends the read before the provider call; from here on the handler works with the copy in n.
  db.commit();
  if (!n) throw HttpError(404, NOT_FOUND);
  const std::string phone = messaging::recipient_phone(*n);
  if (phone.empty()) throw HttpError(400, NO_VALID_NUMBER);
  const std::string message = n->message();

  WASendResult result;
  try {
    auto provider = get_active_wa();
    result = messaging::wa_send_message(*provider, phone, message);
  } catch (const std::exception& e) {
    log()->error("[WA] send-notification falló: {}", e.what());
    throw HttpError(503, CANNOT_CONNECT);
  }
  // Must come before the writes: for a failed send it throws, and the notification is left as it
  // was.
  Json answer = send_answer(result);
  // The sent message is recorded only when mark_sent reports that it changed the notification. The
  // commit below runs in both cases and closes the transaction.
  if (messaging::mark_sent(db, nid, utcnow()))
    messaging::record_sent_message(db, nid, result.message_id);
  db.commit();
  return answer;
}

// After a failure inside the batch: a row this batch marked "sending" goes
// back to "pending".
void put_back(store::Session& db, int64_t id) {
  // The rollback comes first, to discard whatever the failed step left open, so that the release
  // starts in a new transaction. A failure in here is logged and not passed on, which lets the
  // batch continue with the next row.
  try {
    db.rollback();
    messaging::release_to_pending(db, id);
    db.commit();
  } catch (const std::exception& e) {
    db.rollback();
    log()->error("[WA] no se pudo devolver notif {} a 'pending': {}", id, e.what());
  }
}

// The batch itself, run while the lock is held.
Json send_all_pending(Context& ctx) {
  auto& db = ctx.db();
  // This list only fixes which ids are visited and in what order. Each row is loaded again just
  // before its send.
  const auto pending = messaging::load_pending_notifications(db);
  db.commit();
  {
    // Keys are derived with no transaction open.
    std::vector<std::string> stored;
    for (const auto& n : pending) stored.push_back(n.stored_message);
    store::prefetch_column_keys(stored);
  }
  // One provider and one time serve the whole batch: a change of configuration halfway has no
  // effect on it, and the rows it records as sent share the same time.
  auto provider = get_active_wa();
  const Timestamp batch_time = utcnow();

  // Rows that are no longer pending, or whose claim fails, enter none of the counts. With five
  // listed, one dismissed meanwhile, one without a number, two sent and one failed, the answer is
  // sent 2, errors 1, skipped 1.
  int sent = 0, errors = 0, skipped = 0;
  for (const auto& listed : pending) {
    const int64_t id = listed.id;
    try {
      // Read again: a row sent, dismissed, rewritten or deleted since the
      // list was made is left as it is now.
      std::optional<messaging::QueuedNotification> n;
      {
        // A separate session in its own scope, so this read is finished before the claim starts on
        // db.
        store::Session reader(store::SessionMode::Read);
        n = messaging::load_notification(reader, id);
      }
      if (!n || n->status != "pending") continue;
      const std::string phone = messaging::recipient_phone(*n);
      if (phone.empty()) {
        ++skipped;
        continue;
      }
      const std::string message = n->message();
      // The claim is given the stored text that was just read, and the message to send comes from
      // that same copy. When it returns false, the row is passed over without a send.
      if (!messaging::claim_for_sending(db, id, n->stored_message)) {
        db.rollback();
        continue;
      }
      db.commit();
      const auto result = messaging::wa_send_message(*provider, phone, message);
      if (result.success) {
        // The send counts as sent even if record_sent returns false, because the message has
        // already gone out by then; only the message record depends on it.
        if (messaging::record_sent(db, id, batch_time))
          messaging::record_sent_message(db, id, result.message_id);
        ++sent;
      } else {
        messaging::release_to_pending(db, id);
        ++errors;
        log()->warn("[WA] envío falló sub={}: {}",
                    n->subscription_id ? std::to_string(*n->subscription_id) : "-",
                    result.error.value_or(""));
      }
      db.commit();
      // Reached after successful and failed sends alike. Rows left through a continue did not
      // contact the provider and cost no pause.
      messaging::pause_between_sends(messaging::SendPace::SendAll);
    } catch (const std::exception& e) {
      log()->warn("[WA] excepción procesando notif {}: {}", id, e.what());
      put_back(db, id);
      ++errors;
    }
  }
  // "success" means that the batch ran to its end, even if every send failed; failures show only
  // in the counts.
  return Json{{"success", true},
              {"sent", sent},
              {"errors", errors},
              {"skipped", skipped},
              {"provider", provider->name()},
              {"message", fmt::format("Enviados: {}  |  Errores: {}  |  Sin número: {}", sent,
                                      errors, skipped)}};
}

// Uses try_to_lock so that a request never waits for a running cycle or batch. The lock is
// released before run_deferred_cycle() on both the normal and the exception path, so the deferred
// cycle does not run under this batch's lock; the exception is then passed on unchanged.
Json send_all_pending_route(Context& ctx) {
  std::unique_lock batch(messaging::auto_send_lock(), std::try_to_lock);
  if (!batch.owns_lock())
    return Json{
        {"success", true}, {"sent", 0}, {"errors", 0}, {"skipped", 0}, {"message", BATCH_RUNNING}};
  Json answer;
  try {
    answer = send_all_pending(ctx);
  } catch (...) {
    batch.unlock();
    messaging::run_deferred_cycle();
    throw;
  }
  batch.unlock();
  messaging::run_deferred_cycle();
  return answer;
}

Json logout_route(Context&) {
  // The text given here is used only when the provider reports a failure without an error text of
  // its own.
  return control_answer(get_active_wa()->logout(), "No se pudo desconectar WhatsApp");
}

Json restart_route(Context&) {
  return control_answer(get_active_wa()->restart(), "No se pudo reiniciar WhatsApp");
}

Json force_new_qr_route(Context&) {
  auto provider = get_active_wa();
  // Refused before the provider is asked, with a fixed 400 that does not pass through
  // classify_wa_error.
  if (!provider->supports_qr()) throw HttpError(400, QR_NOT_USED);
  return control_answer(provider->force_new_qr(), "No se pudo generar QR nuevo");
}

Json log_route(Context&) { return Json{{"log", service_log_text()}}; }

}  // namespace

// Looks for the markers anywhere in the text, whatever its case: "CONEXIÓN perdida" is lowered to
// "conexión perdida" and gives 503, while "invalid number" matches nothing and gives 400.
int classify_wa_error(std::string_view error) {
  if (error.empty()) return 503;
  const std::string lowered = lower_for_match(error);
  for (auto marker : TRANSIENT_MARKERS)
    if (lowered.find(marker) != std::string::npos) return 503;
  return 400;
}

void register_whatsapp_routes(http::Router& router) {
  router.get("/api/whatsapp/status", status_route);
  router.get("/api/whatsapp/qr", qr_route);
  router.post("/api/whatsapp/send", send_route);
  // The name in braces must stay the one send_notification_route passes to path_int.
  router.post("/api/whatsapp/send-notification/{nid}", send_notification_route);
  router.post("/api/whatsapp/send-all-pending", send_all_pending_route);
  router.post("/api/whatsapp/logout", logout_route);
  router.post("/api/whatsapp/restart", restart_route);
  router.post("/api/whatsapp/force-new-qr", force_new_qr_route);
  router.get("/api/whatsapp/log", log_route);
}

}  // namespace kv::whatsapp
