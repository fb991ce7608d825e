/*
 * Answers the Cloud API's webhook: a GET echoes the challenge once the handshake passes, and a
 * POST goes through signature check, parsing and recording, in that order, before one commit.
 */
#include "messaging/whatsapp_webhook_routes.h"

#include "messaging/whatsapp_webhook.h"

namespace kv::messaging {

namespace {

using http::Context;
using http::Json;

Json verify(Context& ctx) {
  check_webhook_handshake(ctx.query_text("hub.mode"), ctx.query_text("hub.verify_token"));
  ctx.res.status = 200;
  ctx.res.set_content(ctx.query_text("hub.challenge"), "text/plain; charset=utf-8");
  // The challenge set above is the whole answer; the Json returned below is only an empty
  // placeholder.
  ctx.mark_raw_response();
  return Json();
}

Json receive(Context& ctx) {
  const std::string& raw = ctx.req.body;
  // Stays empty when the header is missing, which check_webhook_signature refuses if an app secret
  // is configured.
  std::optional<std::string> signature;
  if (ctx.req.has_header("x-hub-signature-256"))
    signature = ctx.req.get_header_value("x-hub-signature-256");
  check_webhook_signature(raw, signature);

  const WebhookPayload payload = read_webhook_payload(raw);
  if (payload.kind == WebhookPayload::Kind::BadBody)
    return Json{{"ok", false}, {"reason", "bad body"}};
  if (payload.kind == WebhookPayload::Kind::Ignored) return Json{{"ok", true}, {"ignored", true}};
  auto& db = ctx.db();
  const int updated = record_webhook_changes(db, payload.changes);
  // record_webhook_changes leaves the commit to its caller, so all statuses of one event are
  // stored together.
  db.commit();
  return Json{{"ok", true}, {"updated", updated}};
}

}  // namespace

void register_whatsapp_webhook_routes(http::Router& router) {
  router.get("/api/webhooks/whatsapp", verify);
  router.post("/api/webhooks/whatsapp", receive);
}

}  // namespace kv::messaging
