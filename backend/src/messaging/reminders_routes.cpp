/*
 * Serves the reminder configuration as JSON and accepts its replacement. A PUT body passes the
 * schema, which checks each element and fills an absent list from the defaults, then
 * set_reminder_days, and is committed before the answer. Since both lists are always replaced, a
 * body with only one of them resets the other to its default, not to its stored value.
 */
#include "messaging/reminders_routes.h"

#include "core/clock.h"
#include "http/json_text.h"
#include "messaging/reminders.h"

namespace kv::messaging {

namespace {

using http::Context;
using http::Json;

struct ReminderConfigBody {
  std::vector<int64_t> days_before;
  std::vector<int64_t> days_after;
};

// A list of integers; absent gives the default; each element must be one.
auto int_list(std::vector<int64_t> ReminderConfigBody::*member, std::string_view default_csv) {
  // The defaults are parsed once and held by value, because the lambda outlives this call inside
  // the static schema.
  return [member, defaults = parse_reminder_days(default_csv)](const Json* value, const Json& loc,
                                                               ReminderConfigBody& out,
                                                               http::detail::Errors& errors) {
    if (!value) {
      out.*member = defaults;
      return;
    }
    if (!http::detail::require_list(*value, loc, errors)) return;
    std::vector<int64_t> days;
    for (size_t i = 0; i < value->size(); ++i) {
      // Each element gets its own copy of the location, so an error points at its index. A bad
      // element does not end the loop, and later ones are still checked.
      Json element_loc = loc;
      element_loc.push_back(i);
      if (auto v = http::detail::read_int((*value)[i], element_loc, {}, errors)) days.push_back(*v);
    }
    out.*member = std::move(days);
  };
}

const http::BodySchema<ReminderConfigBody>& config_schema() {
  // Built on the first request that needs it and shared by all later ones; the language makes this
  // initialisation thread-safe.
  static const auto schema =
      http::BodySchema<ReminderConfigBody>()
          .custom("days_before", int_list(&ReminderConfigBody::days_before, DEFAULT_DAYS_BEFORE))
          .custom("days_after", int_list(&ReminderConfigBody::days_after, DEFAULT_DAYS_AFTER));
  return schema;
}

// Written as text: the page polls it, and a tree of five values costs more
// than the query.
Json get_config(Context& ctx) {
  const ReminderConfig config = load_reminder_config(ctx.db());
  http::JsonText out;
  auto days = [&](std::string_view name, const std::vector<int64_t>& list) {
    out.key(name).begin_array();
    for (int64_t d : list) out.value(d);
    out.end_array();
  };
  out.begin_object();
  days("days_before", config.days_before);
  days("days_after", config.days_after);
  // Without row 1 the key is left out; with a row that has no time it is null. The page can thus
  // tell defaults from saved days.
  if (config.stored) {
    out.key("updated_at");
    if (config.updated_at)
      out.value(db_to_iso(*config.updated_at));
    else
      out.null();
  }
  out.end_object();
  return http::answer_json_text(ctx, out.take());
}

Json put_config(Context& ctx) {
  const auto body = ctx.body(config_schema());
  auto& db = ctx.db();
  // Days out of range and repeats disappear here without an error: [1, 99, 1] is stored as "1" and
  // still answers success.
  set_reminder_days(db, body.days_before, body.days_after);
  db.commit();
  return Json{{"success", true}};
}

}  // namespace

void register_reminder_routes(http::Router& router) {
  router.get("/api/reminders/config", get_config);
  router.put("/api/reminders/config", put_config);
}

}  // namespace kv::messaging
