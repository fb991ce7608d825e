#include "messaging/notifications_routes.h"

#include "core/clock.h"
#include "http/json.h"
#include "messaging/notification_queue.h"
#include "messaging/notifications.h"

namespace kv::messaging {

namespace {

using http::Context;
using http::Json;

// The wake-up of the auto-sender after a resend.
constexpr double RESEND_DELAY_SECONDS = 1.0;

Json success() { return Json{{"success", true}}; }

Json iso_or_null(const std::optional<std::string>& stored) {
  return stored ? Json(db_to_iso(*stored)) : Json(nullptr);
}

Json item_json(NotificationListItem& n) {
  Json item;
  item["id"] = n.id;
  item["subscription_id"] = http::or_null(n.subscription_id);
  item["account_id"] = http::or_null(n.account_id);
  item["type"] = http::or_null(n.type);
  item["message"] = std::move(n.message);
  item["status"] = http::or_null(n.status);
  item["created_at"] = iso_or_null(n.created_at);
  item["sent_at"] = iso_or_null(n.sent_at);
  item["client_name"] = std::move(n.client_name);
  item["client_whatsapp"] = std::move(n.client_whatsapp);
  item["client_telegram"] = std::move(n.client_telegram);
  item["service_name"] = std::move(n.service_name);
  item["service_icon"] = std::move(n.service_icon);
  item["service_color"] = std::move(n.service_color);
  // What the Cloud API last reported for the latest send (null without one).
  item["delivery_status"] = http::or_null(n.delivery_status);
  item["delivery_status_at"] = iso_or_null(n.delivery_status_at);
  return item;
}

Json list_handler(Context& ctx) {
  Json out = Json::array();
  for (NotificationListItem& n : list_notifications(ctx.db(), ctx.query_text("status", "pending")))
    out.push_back(item_json(n));
  return out;
}

// A change of one notification, committed.
template <void (*Change)(store::Session&, int64_t)>
Json change_one(Context& ctx) {
  Change(ctx.db(), ctx.path_int("nid"));
  ctx.db().commit();
  return success();
}

Json resend_handler(Context& ctx) {
  requeue_notification(ctx.db(), ctx.path_int("nid"));
  ctx.db().commit();
  fire_wa(RESEND_DELAY_SECONDS);
  return success();
}

Json mark_all_sent_handler(Context& ctx) {
  mark_all_notifications_sent(ctx.db());
  ctx.db().commit();
  return success();
}

}  // namespace

void register_notification_routes(http::Router& router) {
  router.get("/api/notifications", list_handler);
  router.post("/api/notifications/{nid}/sent", change_one<mark_notification_sent>);
  router.post("/api/notifications/{nid}/dismiss", change_one<dismiss_notification>);
  router.post("/api/notifications/{nid}/resend", resend_handler);
  router.post("/api/notifications/{nid}/restore", change_one<requeue_notification>);
  router.post("/api/notifications/mark-all-sent", mark_all_sent_handler);
}

}  // namespace kv::messaging
