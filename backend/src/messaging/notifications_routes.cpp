#include "messaging/notifications_routes.h"

#include <array>
#include <string>
#include <vector>

#include "core/clock.h"
#include "messaging/notification_queue.h"
#include "store/schema.h"
#include "store/column_codec.h"

namespace kv::messaging {

namespace {

using http::Context;
using http::HttpError;
using http::Json;

constexpr int LIST_LIMIT = 200;
constexpr const char* NOT_FOUND = "Notificación no encontrada";
constexpr std::array<std::string_view, 4> LIST_FILTERS = {"all", "dismissed", "pending", "sent"};
constexpr const char* BAD_FILTER =
    "status inválido: debe ser uno de ['all', 'dismissed', 'pending', 'sent']";
constexpr const char* DEFAULT_ICON = "🔔";

Json success() { return Json{{"success", true}}; }

Json iso_or_null(const SQLite::Column& c) {
  return c.isNull() ? Json(nullptr) : Json(db_to_iso(c.getString()));
}

Json int_or_null(const SQLite::Column& c) {
  return c.isNull() ? Json(nullptr) : Json(c.getInt64());
}

Json text_or_null(const SQLite::Column& c) {
  return c.isNull() ? Json(nullptr) : Json(c.getString());
}

std::string text_or(const SQLite::Column& c, const char* fallback) {
  return c.isNull() ? std::string(fallback) : c.getString();
}

Json list_notifications(Context& ctx) {
  const std::string status = ctx.query_text("status", "pending");
  if (std::find(LIST_FILTERS.begin(), LIST_FILTERS.end(), status) == LIST_FILTERS.end())
    throw HttpError(400, BAD_FILTER);

  // The subscription, its client and its service come with each row.
  auto st = ctx.db().query(R"(
      SELECT n.id, n.subscription_id, n.account_id, n.type, n.message, n.status, n.created_at,
             n.sent_at, s.id, c.name, c.whatsapp, c.telegram, sv.id, sv.name, sv.icon, sv.color,
             d.status, d.status_at
      FROM notification_logs n
      LEFT JOIN notification_deliveries d ON d.notification_id = n.id
      LEFT JOIN subscriptions s ON s.id = n.subscription_id
      LEFT JOIN clients c ON c.id = s.client_id
      LEFT JOIN services sv ON sv.id = s.service_id
      WHERE ? = 'all' OR n.status = ?
      ORDER BY n.created_at DESC, n.id DESC
      LIMIT ?)",
                           status, status, LIST_LIMIT);
  std::vector<Json> items;
  std::vector<std::string> stored;
  while (st.executeStep()) {
    const bool has_sub = !st.getColumn(8).isNull();
    const bool has_service = has_sub && !st.getColumn(12).isNull();
    Json item;
    item["id"] = st.getColumn(0).getInt64();
    item["subscription_id"] = int_or_null(st.getColumn(1));
    item["account_id"] = int_or_null(st.getColumn(2));
    item["type"] = text_or_null(st.getColumn(3));
    item["message"] = nullptr;  // filled in once the keys are derived
    item["status"] = text_or_null(st.getColumn(5));
    item["created_at"] = iso_or_null(st.getColumn(6));
    item["sent_at"] = iso_or_null(st.getColumn(7));
    item["client_name"] = text_or(st.getColumn(9), "");
    item["client_whatsapp"] = text_or(st.getColumn(10), "");
    item["client_telegram"] = text_or(st.getColumn(11), "");
    item["service_name"] = has_service ? text_or(st.getColumn(13), "") : "";
    item["service_icon"] = has_service ? text_or(st.getColumn(14), DEFAULT_ICON) : DEFAULT_ICON;
    item["service_color"] = has_service ? text_or(st.getColumn(15), store::DEFAULT_SERVICE_COLOR.data())
                                      : std::string(store::DEFAULT_SERVICE_COLOR);
    // What the Cloud API last reported for the latest send (null without one).
    item["delivery_status"] = text_or_null(st.getColumn(16));
    item["delivery_status_at"] = iso_or_null(st.getColumn(17));
    stored.push_back(store::read_text(st.getColumn(4)));
    items.push_back(std::move(item));
  }
  store::prefetch_column_keys(stored);
  Json out = Json::array();
  for (size_t i = 0; i < items.size(); ++i) {
    items[i]["message"] = store::decode_column(stored[i]);
    out.push_back(std::move(items[i]));
  }
  return out;
}

// A change of one notification, committed; 404 when the id does not exist.
template <bool (*Change)(store::Session&, int64_t)>
Json change_one(Context& ctx) {
  if (!Change(ctx.db(), ctx.path_int("nid"))) throw HttpError(404, NOT_FOUND);
  ctx.db().commit();
  return success();
}

bool mark_sent_now(store::Session& db, int64_t id) { return mark_sent(db, id, utcnow()); }

Json resend(Context& ctx) {
  if (!requeue(ctx.db(), ctx.path_int("nid"))) throw HttpError(404, NOT_FOUND);
  ctx.db().commit();
  fire_wa(1.0);
  return success();
}

Json mark_all_sent(Context& ctx) {
  mark_all_pending_sent(ctx.db(), utcnow());
  ctx.db().commit();
  return success();
}

}  // namespace

void register_notification_routes(http::Router& router) {
  router.get("/api/notifications", list_notifications);
  router.post("/api/notifications/{nid}/sent", change_one<mark_sent_now>);
  router.post("/api/notifications/{nid}/dismiss", change_one<dismiss>);
  router.post("/api/notifications/{nid}/resend", resend);
  router.post("/api/notifications/{nid}/restore", change_one<requeue>);
  router.post("/api/notifications/mark-all-sent", mark_all_sent);
}

}  // namespace kv::messaging
