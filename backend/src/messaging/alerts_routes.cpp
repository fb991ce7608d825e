/*
 * Turns the stored alerts into JSON and lets the owner dismiss one. Both handlers work on the
 * request's own session: listing only reads, while dismissing must commit for itself, because
 * dismiss_alert() leaves that to its caller.
 */
#include "messaging/alerts_routes.h"

#include "core/clock.h"
#include "http/errors.h"
#include "messaging/alerts.h"

namespace kv::messaging {

namespace {

using http::Context;
using http::Json;

Json alert_json(const AlertRow& a) {
  return Json{{"id", a.id},
              {"cause", a.cause},
              {"title", a.title},
              {"text", a.text},
              {"link", a.link},
              {"raised_at", db_to_iso(a.raised_at)},
              {"active", !a.resolved_at.has_value()},
              {"dismissed", a.dismissed_at.has_value()}};
}

Json list_handler(Context& ctx) {
  Json out = Json::array();
  for (const AlertRow& a : list_alerts(ctx.db())) out.push_back(alert_json(a));
  return out;
}

Json dismiss_handler(Context& ctx) {
  // An unknown id leaves here with a 404, before the commit.
  if (!dismiss_alert(ctx.db(), ctx.path_int("aid"), utcnow()))
    throw http::HttpError(404, "Alerta no encontrada");
  ctx.db().commit();
  return Json{{"success", true}};
}

}  // namespace

void register_alert_routes(http::Router& router) {
  router.get("/api/alerts", list_handler);
  router.post("/api/alerts/{aid}/dismiss", dismiss_handler);
}

}  // namespace kv::messaging
