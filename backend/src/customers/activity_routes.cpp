/*
 * Serves the activity log's list and its retention setting. A list request is gathered into one
 * store::ActivityQuery, and the rows found become JSON objects while their total is set apart on
 * the context. Both settings handlers answer through retention_json, so a change is answered with
 * what the store reads back after the commit.
 */
#include "customers/activity_routes.h"

#include "core/clock.h"
#include "http/list_query.h"
#include "store/activity_log.h"
#include "store/settings.h"

namespace kv::customers {

namespace {

using http::Context;
using http::Json;

// Stands in when the request gives no limit, so the query carries a limit of 100 rather than none.
inline constexpr int64_t DEFAULT_ACTIVITY_PAGE = 100;
inline constexpr std::string_view ACTIVITY_SORT_COLUMNS[] = {"created_at"};

// The three ids go through or_null, so an entry without one still has the member, as null.
Json entry_json(const store::ActivityRow& r) {
  Json out;
  out["id"] = r.id;
  out["created_at"] = db_to_iso(r.created_at);
  out["local_at"] = db_to_iso(r.local_at);
  out["kind"] = r.kind;
  out["origin"] = r.origin;
  out["client_id"] = or_null(r.client_id);
  out["client_name"] = r.client_name;
  out["subscription_id"] = or_null(r.subscription_id);
  out["account_id"] = or_null(r.account_id);
  out["subject"] = r.subject;
  out["before"] = r.before;
  out["after"] = r.after;
  return out;
}

Json list_handler(Context& ctx) {
  store::ActivityQuery q;
  const http::PageRequest page = http::read_page(ctx);
  q.limit = page.limit.value_or(DEFAULT_ACTIVITY_PAGE);
  q.offset = page.offset;
  q.client_id = http::read_query_id(ctx, "client_id");
  q.subscription_id = http::read_query_id(ctx, "subscription_id");
  q.kind = ctx.query_optional_text("kind");
  q.from = http::read_query_date(ctx, "from");
  q.to = http::read_query_date(ctx, "to");
  // Only the direction matters, as created_at is the one column offered: ascending sets
  // oldest_first, descending clears it, and no sort keeps the query's own default.
  if (auto sort = http::read_sort(ctx, ACTIVITY_SORT_COLUMNS)) q.oldest_first = !sort->descending;
  const store::ActivityPage found = store::list_activity(ctx.db(), q);
  Json rows = Json::array();
  for (const store::ActivityRow& r : found.rows) rows.push_back(entry_json(r));
  // The total comes from the store because rows holds just the requested page.
  http::set_total_count(ctx, found.total);
  return rows;
}

struct RetentionBody {
  int64_t retention_days = store::DEFAULT_ACTIVITY_RETENTION_DAYS;
};

// Built on the first call and then shared by the request threads; the initialization of a local
// static is thread-safe.
const http::BodySchema<RetentionBody>& retention_body() {
  static const auto schema =
      http::BodySchema<RetentionBody>().integer("retention_days", &RetentionBody::retention_days,
                                                {.required = true,
                                                 .ge = store::MIN_ACTIVITY_RETENTION_DAYS,
                                                 .le = store::MAX_ACTIVITY_RETENTION_DAYS});
  return schema;
}

Json retention_json(store::Session& db) {
  return Json{{"retention_days", store::activity_retention_days(db)},
              {"default_retention_days", store::DEFAULT_ACTIVITY_RETENTION_DAYS},
              {"min_retention_days", store::MIN_ACTIVITY_RETENTION_DAYS},
              {"max_retention_days", store::MAX_ACTIVITY_RETENTION_DAYS}};
}

Json get_settings_handler(Context& ctx) { return retention_json(ctx.db()); }

Json put_settings_handler(Context& ctx) {
  const RetentionBody body = ctx.body(retention_body());
  store::Session& db = ctx.db();
  // Must be made before setting_set, since record_changes needs the value from before the write.
  // The single commit below then stores the setting together with what record_changes writes.
  const store::SettingsWatch watch(db, {{store::ACTIVITY_RETENTION_SETTING,
                                         std::to_string(store::DEFAULT_ACTIVITY_RETENTION_DAYS)}});
  store::setting_set(db, store::ACTIVITY_RETENTION_SETTING, std::to_string(body.retention_days));
  watch.record_changes(db);
  db.commit();
  Json out = retention_json(db);
  out["success"] = true;
  return out;
}

}  // namespace

void register_activity_routes(http::Router& router) {
  router.get("/api/activity", list_handler);
  router.get("/api/settings/activity", get_settings_handler);
  router.put("/api/settings/activity", put_settings_handler);
}

}  // namespace kv::customers
