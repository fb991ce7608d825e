// The notification list as the operator sees it (each row with its
// subscription's client and service and what the Cloud API last reported),
// and the operator's changes of one notification, refused with 404 for an
// unknown id. Stateless; every function works in the caller's session and
// leaves the commit to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "http/list_query.h"
#include "store/session.h"

namespace kv::messaging {

// The newest rows the list shows at most.
inline constexpr int NOTIFICATION_LIST_LIMIT = 200;

// One row of the list. Stored times are in the stored form; the message is
// decrypted. Client and service fields are "" (the service's icon and colour
// their defaults) when the row has no subscription or service.
struct NotificationListItem {
  int64_t id = 0;
  std::optional<int64_t> subscription_id;
  std::optional<int64_t> account_id;
  std::optional<std::string> type;
  std::string message;
  std::optional<std::string> status;
  std::optional<std::string> created_at;
  std::optional<std::string> sent_at;
  std::string client_name;
  std::string client_whatsapp;
  std::string client_telegram;
  std::string service_name;
  std::string service_icon;
  std::string service_color;
  std::optional<std::string> delivery_status;     // null without a Cloud API send
  std::optional<std::string> delivery_status_at;  // stored form
};

// The newest NOTIFICATION_LIST_LIMIT rows with that status ("all" for every
// status), newest first. HttpError 400 for a filter other than "all",
// "dismissed", "pending" and "sent".
std::vector<NotificationListItem> list_notifications(store::Session& db, std::string_view status);

inline constexpr std::string_view NOTIFICATION_SORT_COLUMNS[] = {"created_at"};

// The list as a page: the status filter above and more (a page holds
// NOTIFICATION_LIST_LIMIT rows unless it says otherwise), newest first unless
// `sort` says otherwise.
struct NotificationListQuery {
  std::string status = "pending";
  std::optional<std::string> type;  // exactly
  std::optional<Date> from, to;     // local days of created_at, inclusive
  // The client's name (accents and case aside), phone or e-mail, or the service.
  std::optional<std::string> q;
  std::optional<http::SortRequest> sort;
  http::PageRequest page;
};
struct NotificationPage {
  int64_t total = 0;  // rows that match, page aside
  std::vector<NotificationListItem> rows;
};
NotificationPage list_notifications_page(store::Session& db, const NotificationListQuery& query);
// How many rows the status filter of list_notifications matches.
int64_t count_notifications(store::Session& db, std::string_view status);

// The operator's changes of one notification; HttpError 404 when no row has
// the id.
void mark_notification_sent(store::Session& db, int64_t id);  // "sent", sent_at now
void dismiss_notification(store::Session& db, int64_t id);    // "dismissed"
void requeue_notification(store::Session& db, int64_t id);    // "pending", sent_at cleared
// Every "pending" row becomes "sent" with one timestamp (now).
void mark_all_notifications_sent(store::Session& db);

}  // namespace kv::messaging
