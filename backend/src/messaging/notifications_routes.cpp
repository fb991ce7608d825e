#include "messaging/notifications_routes.h"

#include <algorithm>
#include <iterator>

#include "core/clock.h"
#include "core/json.h"
#include "http/json_text.h"
#include "http/list_query.h"
#include "messaging/batch_progress.h"
#include "messaging/notification_queue.h"
#include "messaging/notifications.h"

namespace kv::messaging {

namespace {

using http::Context;
using http::Json;

// The wake-up of the auto-sender after a resend.
constexpr double RESEND_DELAY_SECONDS = 1.0;

Json success() { return Json{{"success", true}}; }

// Supplies the one value that a key written just before is waiting for, which is why callers pass
// out.key(...) as the writer.
void iso_or_null(http::JsonText& out, const std::optional<std::string>& stored) {
  if (stored)
    out.value(db_to_iso(*stored));
  else
    out.null();
}

void write_item(http::JsonText& out, const NotificationListItem& n) {
  out.begin_object()
      .member("id", n.id)
      .member("subscription_id", n.subscription_id)
      .member("account_id", n.account_id)
      .member("type", n.type)
      .member("message", n.message)
      .member("status", n.status);
  // The times leave the member chain because their stored form has to be converted before it is
  // written.
  iso_or_null(out.key("created_at"), n.created_at);
  iso_or_null(out.key("sent_at"), n.sent_at);
  out.member("client_name", n.client_name)
      .member("client_whatsapp", n.client_whatsapp)
      .member("client_telegram", n.client_telegram)
      .member("service_name", n.service_name)
      .member("service_icon", n.service_icon)
      .member("service_color", n.service_color)
      // What the Cloud API last reported for the latest send (null without one).
      .member("delivery_status", n.delivery_status);
  iso_or_null(out.key("delivery_status_at"), n.delivery_status_at);
  out.end_object();
}

// Written as text: the page polls it, and a tree of two hundred messages
// costs more than their query.
// The parameters beyond the original one; none of them given keeps the list
// as it always was (the newest NOTIFICATION_LIST_LIMIT rows).
constexpr const char* PAGE_PARAMETERS[] = {"limit", "offset", "sort", "q", "type", "from", "to"};

Json list_handler(Context& ctx) {
  NotificationListQuery query;
  query.status = ctx.query_text("status", "pending");
  query.type = ctx.query_optional_text("type");
  query.from = http::read_query_date(ctx, "from");
  query.to = http::read_query_date(ctx, "to");
  query.q = ctx.query_optional_text("q");
  query.sort = http::read_sort(ctx, NOTIFICATION_SORT_COLUMNS);
  query.page = http::read_page(ctx);
  const bool paged = http::has_any_param(ctx, PAGE_PARAMETERS);
  NotificationPage page;
  if (paged) {
    page = list_notifications_page(ctx.db(), query);
  } else {
    page.rows = list_notifications(ctx.db(), query.status);
    page.total = count_notifications(ctx.db(), query.status);
  }
  http::JsonText out;
  out.begin_array();
  for (const NotificationListItem& n : page.rows) write_item(out, n);
  out.end_array();
  http::set_total_count(ctx, page.total);
  return http::answer_json_text(ctx, out.take());
}

Json send_progress_handler(Context&) { return batch_progress_json(batch_tracker().snapshot()); }

// A change of one notification, committed.
template <void (*Change)(store::Session&, int64_t)>
Json change_one(Context& ctx) {
  Change(ctx.db(), ctx.path_int("nid"));
  ctx.db().commit();
  return success();
}

Json resend_handler(Context& ctx) {
  requeue_notification(ctx.db(), ctx.path_int("nid"));
  // Committed before the wake-up, because another session cannot see the requeued row while this
  // transaction is open.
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
  router.get("/api/notifications/send-progress", send_progress_handler);
  router.post("/api/notifications/{nid}/sent", change_one<mark_notification_sent>);
  router.post("/api/notifications/{nid}/dismiss", change_one<dismiss_notification>);
  router.post("/api/notifications/{nid}/resend", resend_handler);
  router.post("/api/notifications/{nid}/restore", change_one<requeue_notification>);
  router.post("/api/notifications/mark-all-sent", mark_all_sent_handler);
}

}  // namespace kv::messaging
