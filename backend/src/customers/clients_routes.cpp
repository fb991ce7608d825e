#include "customers/clients_routes.h"

#include "core/clock.h"
#include "customers/accounts.h"
#include "customers/clients.h"
#include "http/json_text.h"
#include "phone/phone.h"

// Implementation notes.
// The list is the largest answer of the program and is written as text,
// member by member; the detail is small and goes through a JSON tree. Both
// give the client's members in the same order, from the table of its fields.

namespace kv::customers {

namespace {

using http::Context;
using http::Json;

const http::BodySchema<ClientFields>& client_schema() {
  static const auto schema = record_body_schema(client_fields());
  return schema;
}

// A stored date as "YYYY-MM-DD"; a text that is no date stays as it is.
std::string iso_date(const std::string& stored) {
  auto d = read_stored_date(stored);
  return d ? format_date(*d) : stored;
}

// The client's own members, each handed to put(name, value) in answer order.
template <class Put>
void client_members(const Client& c, Put&& put) {
  put("id", c.id);
  put_record(static_cast<const ClientFields&>(c), client_fields(), put);
  put("created_at", db_to_iso(c.created_at));
}

void write_summary(http::JsonText& out, const ClientSummary& s) {
  out.begin_object();
  client_members(s.client, [&](const char* name, const auto& value) { out.member(name, value); });
  out.member("active_subscriptions", s.active_subscriptions)
      .member("expelled_subscriptions", s.expelled_subscriptions)
      .member("expiring_soon", s.expiring_soon)
      .member("total_subscriptions", s.total_subscriptions)
      .end_object();
}

// The whole list as JSON text, written client by client as they are read;
// `count` gets the number of clients.
std::string clients_text(store::Session& db, const std::string& search, Date today,
                         int64_t& count) {
  http::JsonText out;
  out.begin_array();
  list_clients(db, search, today, [&](const ClientSummary& s) {
    write_summary(out, s);
    ++count;
  });
  out.end_array();
  return out.take();
}

// A page of the list (the query has paging, sorting or the text filter).
std::string clients_page_text(store::Session& db, const ClientListQuery& query, Date today,
                              int64_t& total) {
  http::JsonText out;
  out.begin_array();
  total =
      list_clients_page(db, query, today, [&](const ClientSummary& s) { write_summary(out, s); });
  out.end_array();
  return out.take();
}

// An absent service, account or price becomes null, unlike the seats of the account list, where a
// missing price is written as 0. days_left is null unless the subscription is active with a
// readable end date.
Json subscription_json(const ClientSubscription& s) {
  Json j;
  j["id"] = s.id;
  j["service_id"] = http::or_null(s.service_id);
  j["service_name"] = s.service_name;
  j["service_icon"] = s.service_icon;
  j["service_color"] = s.service_color;
  j["account_id"] = http::or_null(s.account_id);
  j["account_alias"] = http::or_null(s.account_alias);
  j["profile_name"] = s.profile_name;
  j["profile_pin"] = s.profile_pin;
  j["start_date"] = iso_date(s.start_date);
  j["end_date"] = iso_date(s.end_date);
  j["price"] = http::or_null(s.price);
  j["status"] = s.status;
  j["days_left"] = http::or_null(s.days_left);
  return j;
}

Json detail_json(const ClientDetail& d) {
  Json j;
  client_members(d.client, [&](const char* name, const auto& value) {
    // A field table may hold optional members: null when absent.
    if constexpr (requires { value.has_value(); })
      j[name] = http::or_null(value);
    else
      j[name] = value;
  });
  Json subs = Json::array();
  for (const ClientSubscription& s : d.subscriptions) subs.push_back(subscription_json(s));
  j["subscriptions"] = std::move(subs);
  return j;
}

// ---- Handlers --------------------------------------------------------------

Json list_handler(Context& ctx) {
  ClientListQuery query;
  query.search = ctx.query_text("search");
  query.q = ctx.query_optional_text("q");
  query.sort = http::read_sort(ctx, CLIENT_SORT_COLUMNS);
  query.page = http::read_page(ctx);
  int64_t total = 0;
  std::string text;
  if (!query.q && !query.sort && !query.page.limit && !ctx.req.has_param("offset"))
    text = clients_text(ctx.db(), query.search, local_today(), total);
  else
    text = clients_page_text(ctx.db(), query, local_today(), total);
  http::set_total_count(ctx, total);
  return http::answer_json_text(ctx, std::move(text));
}

Json check_phone_handler(Context& ctx) {
  const PhoneCheck check =
      check_phone(ctx.db(), ctx.query_text("phone"),
                  phone::clean_phone_country(ctx.query_optional_text("country")),
                  ctx.query_optional_int("exclude_id"));
  Json used = Json::array();
  for (const PhoneUse& u : check.used_by) used.push_back(Json{{"id", u.id}, {"name", u.name}});
  return Json{{"valid", check.valid},
              {"e164", check.e164.empty() ? Json(nullptr) : Json(check.e164)},
              {"used_by", std::move(used)}};
}

// Finds deleted clients too, because client_detail does not filter on `active`; an unknown id ends
// in its 404.
Json detail_handler(Context& ctx) {
  return detail_json(client_detail(ctx.db(), ctx.path_int("cid"), local_today()));
}

Json create_handler(Context& ctx) {
  return http::commit_created(ctx, client_schema(), create_client);
}

Json change_handler(Context& ctx) {
  return http::commit_changed(ctx, "cid", client_schema(), change_client);
}

Json delete_handler(Context& ctx) { return http::commit_changed(ctx, "cid", delete_client); }

}  // namespace

const http::BodySchema<ClientFields>& client_body() { return client_schema(); }

void register_client_routes(http::Router& router) {
  router.get("/api/clients", list_handler);
  router.post("/api/clients", create_handler);
  // Before "/api/clients/{cid}", which would take the path for an id.
  router.get("/api/clients/check-phone", check_phone_handler);
  router.get("/api/clients/{cid}", detail_handler);
  router.put("/api/clients/{cid}", change_handler);
  router.del("/api/clients/{cid}", delete_handler);
}

}  // namespace kv::customers
