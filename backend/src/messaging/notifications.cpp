// Implementation notes.
// The list reads its rows first and decrypts the messages afterwards, with
// the keys of the whole page derived at once (prefetch_column_keys), so that
// a page of values with salts of their own costs one parallel derivation.

#include "messaging/notifications.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/clock.h"
#include "http/errors.h"
#include "messaging/notification_queue.h"
#include "phone/client_match.h"
#include "store/activity_log.h"
#include "store/column_codec.h"
#include "store/schema.h"

namespace kv::messaging {

namespace {

using http::HttpError;

constexpr const char* NOT_FOUND = "Notificación no encontrada";
// The accepted values of the status parameter. "all" is no stored status but switches the WHERE
// filter off. "sending" is not accepted, so a row being delivered shows up only under "all".
constexpr std::array<std::string_view, 4> LIST_FILTERS = {"all", "dismissed", "pending", "sent"};
// Spells out LIST_FILTERS by hand, so a change to one needs the same change in the other.
constexpr const char* BAD_FILTER =
    "status inválido: debe ser uno de ['all', 'dismissed', 'pending', 'sent']";
constexpr const char* DEFAULT_ICON = "🔔";

// The subscription, its client and its service come with each row.
constexpr const char* LIST_SELECT = R"(
    SELECT n.id AS id, n.subscription_id AS subscription_id, n.account_id AS account_id,
           n.type AS type, n.message AS message, n.status AS status,
           n.created_at AS created_at, n.sent_at AS sent_at, s.id AS sub_id,
           c.name AS client_name, c.whatsapp AS client_whatsapp, c.telegram AS client_telegram,
           sv.id AS service_id, sv.name AS service_name, sv.icon AS service_icon,
           sv.color AS service_color, d.status AS delivery_status,
           d.status_at AS delivery_status_at)";
constexpr const char* LIST_FROM = R"(
    FROM notification_logs n
    LEFT JOIN notification_deliveries d ON d.notification_id = n.id
    LEFT JOIN subscriptions s ON s.id = n.subscription_id
    LEFT JOIN clients c ON c.id = s.client_id
    LEFT JOIN services sv ON sv.id = s.service_id)";
const std::string LIST_SQL = fmt::format(R"({}{}
    WHERE ? = 'all' OR n.status = ?
    ORDER BY n.created_at DESC, n.id DESC
    LIMIT ?)",
                                         LIST_SELECT, LIST_FROM);

// The positions of LIST_SQL's columns, looked up once per list.
struct ListColumns {
  // getColumnIndex throws for a name the statement does not have, so an alias renamed in LIST_SQL
  // but not here fails the list, even one without rows, instead of reading a wrong column.
  explicit ListColumns(const SQLite::Statement& st)
      : id(st.getColumnIndex("id")),
        subscription_id(st.getColumnIndex("subscription_id")),
        account_id(st.getColumnIndex("account_id")),
        type(st.getColumnIndex("type")),
        message(st.getColumnIndex("message")),
        status(st.getColumnIndex("status")),
        created_at(st.getColumnIndex("created_at")),
        sent_at(st.getColumnIndex("sent_at")),
        sub_id(st.getColumnIndex("sub_id")),
        client_name(st.getColumnIndex("client_name")),
        client_whatsapp(st.getColumnIndex("client_whatsapp")),
        client_telegram(st.getColumnIndex("client_telegram")),
        service_id(st.getColumnIndex("service_id")),
        service_name(st.getColumnIndex("service_name")),
        service_icon(st.getColumnIndex("service_icon")),
        service_color(st.getColumnIndex("service_color")),
        delivery_status(st.getColumnIndex("delivery_status")),
        delivery_status_at(st.getColumnIndex("delivery_status_at")) {}
  int id, subscription_id, account_id, type, message, status, created_at, sent_at, sub_id,
      client_name, client_whatsapp, client_telegram, service_id, service_name, service_icon,
      service_color, delivery_status, delivery_status_at;
};

// One row of LIST_SQL; the message as stored.
NotificationListItem read_list_item(const SQLite::Statement& st, const ListColumns& col) {
  using store::read_optional_int;
  using store::read_optional_text;
  using store::read_text;
  const bool has_service =
      !st.getColumn(col.sub_id).isNull() && !st.getColumn(col.service_id).isNull();
  NotificationListItem n;
  n.id = st.getColumn(col.id).getInt64();
  n.subscription_id = read_optional_int(st.getColumn(col.subscription_id));
  n.account_id = read_optional_int(st.getColumn(col.account_id));
  n.type = read_optional_text(st.getColumn(col.type));
  n.message = read_text(st.getColumn(col.message));
  n.status = read_optional_text(st.getColumn(col.status));
  n.created_at = read_optional_text(st.getColumn(col.created_at));
  n.sent_at = read_optional_text(st.getColumn(col.sent_at));
  n.client_name = read_text(st.getColumn(col.client_name));
  n.client_whatsapp = read_text(st.getColumn(col.client_whatsapp));
  n.client_telegram = read_text(st.getColumn(col.client_telegram));
  n.service_name = has_service ? read_text(st.getColumn(col.service_name)) : "";
  n.service_icon = has_service
                       ? read_optional_text(st.getColumn(col.service_icon)).value_or(DEFAULT_ICON)
                       : DEFAULT_ICON;
  const std::string default_color(store::DEFAULT_SERVICE_COLOR);
  n.service_color =
      has_service ? read_optional_text(st.getColumn(col.service_color)).value_or(default_color)
                  : default_color;
  n.delivery_status = read_optional_text(st.getColumn(col.delivery_status));
  n.delivery_status_at = read_optional_text(st.getColumn(col.delivery_status_at));
  return n;
}

// Turns the false of the status functions, which means that no row has the id, into a 404.
void require_found(bool changed) {
  if (!changed) throw HttpError(404, NOT_FOUND);
}

void check_filter(std::string_view status) {
  if (std::find(LIST_FILTERS.begin(), LIST_FILTERS.end(), status) == LIST_FILTERS.end())
    throw HttpError(400, BAD_FILTER);
}

// The rows of a LIST_SQL-shaped statement, messages decrypted.
std::vector<NotificationListItem> read_items(SQLite::Statement& st) {
  const ListColumns columns(st);
  std::vector<NotificationListItem> items;
  items.reserve(NOTIFICATION_LIST_LIMIT);
  while (st.executeStep()) items.push_back(read_list_item(st, columns));
  std::vector<std::string> stored;
  stored.reserve(items.size());
  for (const NotificationListItem& n : items) stored.push_back(n.message);
  store::prefetch_column_keys(stored);
  for (NotificationListItem& n : items) n.message = store::decode_column(n.message);
  return items;
}

}  // namespace

std::vector<NotificationListItem> list_notifications(store::Session& db, std::string_view status) {
  check_filter(status);
  auto listed = db.cached_query(LIST_SQL, status, status, NOTIFICATION_LIST_LIMIT);
  return read_items(listed.st);
}

int64_t count_notifications(store::Session& db, std::string_view status) {
  check_filter(status);
  return db
      .scalar_int("SELECT COUNT(*) FROM notification_logs n WHERE ? = 'all' OR n.status = ?",
                  status, status)
      .value_or(0);
}

NotificationPage list_notifications_page(store::Session& db, const NotificationListQuery& query) {
  check_filter(query.status);
  std::string where = " WHERE 1 = 1";
  std::vector<std::string> args;
  if (query.status != "all") {
    where += " AND n.status = ?";
    args.push_back(query.status);
  }
  if (query.type) {
    where += " AND n.type = ?";
    args.push_back(*query.type);
  }
  if (query.from) {
    where += " AND n.created_at >= ?";
    args.push_back(format_db_timestamp(local_day_utc_bounds(*query.from).first));
  }
  if (query.to) {
    where += " AND n.created_at < ?";
    args.push_back(format_db_timestamp(local_day_utc_bounds(*query.to).second));
  }
  if (query.q)
    if (auto match = phone::client_id_match("s.client_id", *query.q,
                                            {phone::service_name_match("s.service_id")})) {
      where += " AND " + match->sql;
      args.insert(args.end(), match->args.begin(), match->args.end());
    }
  const char* dir = query.sort && !query.sort->descending ? "" : " DESC";
  http::PageRequest page = query.page;
  if (!page.limit) page.limit = NOTIFICATION_LIST_LIMIT;
  const auto prepare = [&](const std::string& sql) {
    SQLite::Statement st(db.db(), sql);
    for (size_t i = 0; i < args.size(); ++i) st.bind(int(i + 1), args[i]);
    return st;
  };
  NotificationPage out;
  {
    auto st = prepare(fmt::format("{0}{1}{2} ORDER BY n.created_at{3}, n.id{3}{4}", LIST_SELECT,
                                  LIST_FROM, where, dir, http::page_sql(page)));
    out.rows = read_items(st);
  }
  auto count = prepare(fmt::format("SELECT COUNT(*){}{}", LIST_FROM, where));
  count.executeStep();
  out.total = count.getColumn(0).getInt64();
  return out;
}

// Like the other changes below, it leaves the commit to the caller. The current status does not
// matter: marking a sent row again succeeds and replaces its sent_at.
void mark_notification_sent(store::Session& db, int64_t id) {
  require_found(mark_sent(db, id, utcnow()));
}

// A row dismissed after it was sent keeps its sent_at, so the list still shows when it went out.
void dismiss_notification(store::Session& db, int64_t id) { require_found(dismiss(db, id)); }

// Only puts the row back in the queue and starts no delivery itself.
void requeue_notification(store::Session& db, int64_t id) { require_found(requeue(db, id)); }

void mark_all_notifications_sent(store::Session& db) {
  const int marked = mark_all_pending_sent(db, utcnow());
  if (marked > 0)
    store::record_activity(db, {.kind = store::activity::MESSAGES_MARKED_SENT,
                                .after = Json{{"marked_sent", marked}}});
}

}  // namespace kv::messaging
