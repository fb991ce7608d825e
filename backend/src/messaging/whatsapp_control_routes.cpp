/*
 * Turns the user interface's HTTP calls into calls on the active WhatsApp provider, or into the
 * sends of whatsapp_control, and shapes what comes back as JSON. Handlers that talk to the
 * provider ask get_active_wa for it on each request and keep nothing between calls. Failures leave
 * as HttpError: the sends throw it themselves, while the session controls pass through
 * control_answer, which turns a provider's failed result into one. The progress of a send-all
 * batch comes from the shared batch_tracker, which the status route and a refused second batch
 * both read.
 */
#include "messaging/whatsapp_control_routes.h"

#include <fmt/format.h>

#include "core/json.h"
#include "messaging/batch_progress.h"
#include "messaging/notification_queue.h"
#include "messaging/whatsapp_control.h"
#include "whatsapp/provider_registry.h"
#include "whatsapp/service_log.h"

namespace kv::messaging {

namespace {

using http::Context;
using http::HttpError;
using http::Json;
using whatsapp::get_active_wa;

constexpr const char* QR_NOT_NEEDED =
    "Cloud API no requiere QR — el número se configuró en Meta Business";
constexpr const char* QR_NOT_USED = "Cloud API no usa QR — reconfigura el token en Meta Business";

// ---- Bodies.

void read_text_list(const Json* value, const Json& loc, DirectSend& out,
                    http::detail::Errors& errors) {
  // An absent member is accepted and leaves template_params empty.
  if (!value) return;
  if (!http::detail::require_list(*value, loc, errors)) return;
  for (size_t i = 0; i < value->size(); ++i) {
    // Each element gets its own copy of the location with its index appended, so an error in the
    // third parameter points at index 2 and not at the whole list.
    Json element_loc = loc;
    element_loc.push_back(i);
    if (auto v = http::detail::read_text((*value)[i], element_loc, {}, errors))
      out.template_params.push_back(std::move(*v));
  }
}

const http::BodySchema<DirectSend>& send_schema() {
  // Built once, on the first request; the language makes this initialisation safe when several
  // worker threads arrive together.
  static const auto schema =
      http::BodySchema<DirectSend>()
          .text("phone", &DirectSend::phone, {.required = true, .min_length = 7, .max_length = 20})
          .text("message", &DirectSend::message, {.default_value = "", .max_length = 4096})
          .optional_text("template", &DirectSend::template_name, {.max_length = 120})
          .text("template_lang", &DirectSend::template_lang,
                {.default_value = "es", .max_length = 10})
          .custom("template_params", read_text_list);
  return schema;
}

// ---- Answers.

Json send_answer(const whatsapp::WASendResult& result) {
  // "success" can be a constant because send_direct and send_notification_now throw on a failed
  // send and so return only successful results.
  return Json{
      {"success", true}, {"to", result.to}, {"message_id", http::or_null(result.message_id)}};
}

// The result of a session-control call, or its refusal.
Json control_answer(const Json& result, const char* fallback) {
  // The order of the tests matters: the key must exist before a const lookup, and get<bool> throws
  // on another type. A "success" of 1 or "true" therefore counts as a failure.
  const bool ok = result.is_object() && result.contains("success") &&
                  result["success"].is_boolean() && result["success"].get<bool>();
  if (ok) return result;
  std::string error;
  // An error that is not a string is kept as its JSON text. With no error at all the text stays
  // empty, which classify_wa_error maps to 503, and the fallback is shown; "timeout" also gives
  // 503, an unrecognised text 400.
  if (result.is_object() && result.contains("error") && !result["error"].is_null())
    error =
        result["error"].is_string() ? result["error"].get<std::string>() : result["error"].dump();
  throw HttpError(classify_wa_error(error), error.empty() ? fallback : error);
}

// ---- Routes.

Json status_route(Context&) {
  auto provider = get_active_wa();
  const whatsapp::WAStatus st = provider->status();
  Json out{{"status", st.status},
           {"phone", http::or_null(st.phone)},
           {"name", http::or_null(st.name)},
           {"provider", st.provider},
           {"last_error", http::or_null(st.last_error)},
           {"supports_qr", provider->supports_qr()}};
  // The provider's extra members overwrite fields of the same name set above; "batch" is written
  // afterwards, so they cannot replace it.
  if (st.extra.is_object())
    for (const auto& [key, value] : st.extra.items()) out[key] = value;
  out["batch"] = batch_progress_json(batch_tracker().snapshot());
  return out;
}

Json qr_route(Context&) {
  auto provider = get_active_wa();
  // A provider without QR codes gets a normal answer with a null image and an explanation, not an
  // HTTP error as in force_new_qr_route.
  if (!provider->supports_qr())
    return Json{
        {"status", provider->status().status}, {"qr_image", nullptr}, {"error", QR_NOT_NEEDED}};
  const auto qr = provider->get_qr();
  const whatsapp::WAStatus st = provider->status();
  return Json{{"status", st.status}, {"qr_image", http::or_null(qr)}};
}

Json send_route(Context& ctx) { return send_answer(send_direct(ctx.body(send_schema()))); }

Json send_notification_route(Context& ctx) {
  return send_answer(send_notification_now(ctx.path_int("nid")));
}

Json send_all_pending_route(Context&) {
  const SendAllOutcome out = send_all_pending_now();
  if (out.batch_running) {
    // The running batch sends what this call found pending before it ends.
    request_cycle_after_batch();
    // One snapshot feeds both the message and "batch", so the two describe the same moment.
    const BatchProgress progress = batch_tracker().snapshot();
    return Json{{"success", true},
                {"sent", 0},
                {"errors", 0},
                {"skipped", 0},
                {"message", batch_running_message(progress)},
                {"batch", batch_progress_json(progress)}};
  }
  // Failed rows do not change "success"; they show only in the counts. With 3 sent, 1 failed and 2
  // without a number the message reads "Enviados: 3  |  Errores: 1  |  Sin número: 2".
  return Json{{"success", true},
              {"sent", out.sent},
              {"errors", out.errors},
              {"skipped", out.skipped},
              {"provider", out.provider},
              {"message", fmt::format("Enviados: {}  |  Errores: {}  |  Sin número: {}", out.sent,
                                      out.errors, out.skipped)}};
}

Json logout_route(Context&) {
  return control_answer(get_active_wa()->logout(), "No se pudo desconectar WhatsApp");
}

Json restart_route(Context&) {
  return control_answer(get_active_wa()->restart(), "No se pudo reiniciar WhatsApp");
}

Json force_new_qr_route(Context&) {
  auto provider = get_active_wa();
  if (!provider->supports_qr()) throw HttpError(400, QR_NOT_USED);
  return control_answer(provider->force_new_qr(), "No se pudo generar QR nuevo");
}

Json log_route(Context&) { return Json{{"log", whatsapp::service_log_text()}}; }

}  // namespace

// The "{nid}" in the path has to keep the name that send_notification_route passes to path_int.
void register_whatsapp_routes(http::Router& router) {
  router.get("/api/whatsapp/status", status_route);
  router.get("/api/whatsapp/qr", qr_route);
  router.post("/api/whatsapp/send", send_route);
  router.post("/api/whatsapp/send-notification/{nid}", send_notification_route);
  router.post("/api/whatsapp/send-all-pending", send_all_pending_route);
  router.post("/api/whatsapp/logout", logout_route);
  router.post("/api/whatsapp/restart", restart_route);
  router.post("/api/whatsapp/force-new-qr", force_new_qr_route);
  router.get("/api/whatsapp/log", log_route);
}

}  // namespace kv::messaging
