#include "customers/accounts_routes.h"

#include <algorithm>

#include "core/clock.h"
#include "customers/accounts.h"
#include "http/json_text.h"
#include "http/list_query.h"

// Implementation notes.
// Both lists go through load_accounts, so their figures and their handling of
// an account without service are the same as the dashboard's. When the
// database refuses a delete (a notification still names the account) nothing
// is changed and the request ends in the generic 500.

namespace kv::customers {

namespace {

using http::Context;
using http::Json;

const http::BodySchema<AccountInput>& account_body() {
  static const auto schema = record_body_schema(account_fields());
  return schema;
}

// A day as "YYYY-MM-DD", and the whole days from today to it; both absent
// without a day.
std::optional<std::string> day_text(const std::optional<Date>& day) {
  if (!day) return std::nullopt;
  return format_date(*day);
}
std::optional<int64_t> days_until(const std::optional<Date>& day, Date today) {
  if (!day) return std::nullopt;
  // The order of the arguments sets the sign: from 10 May, a day of 13 May gives 3 and one of 8
  // May gives -2.
  return days_between(today, *day);
}

// The id written is the subscription's. When the end could not be read as a day, end_date falls
// back to the stored text and days_left has no value. A missing price is written as 0.
void write_seat(http::JsonText& out, const AccountSeat& seat, Date today) {
  out.begin_object()
      .member("id", seat.subscription_id)
      .member("client_name", seat.client_name)
      .member("client_whatsapp", seat.client_whatsapp)
      .member("client_telegram", seat.client_telegram)
      .member("profile_name", seat.profile_name)
      .member("profile_pin", seat.profile_pin)
      .member("price", seat.price.value_or(0.0))
      .member("end_date", day_text(seat.end).value_or(seat.end_date))
      .member("days_left", days_until(seat.end, today))
      .member("status", seat.status)
      .end_object();
}

// The positions in account_fields() of the fields the account's own members
// follow (resolved once).
struct AccountAnchors {
  size_t service_id, access_token, monthly_cost, cost_cycle, renewal_date;
};
const AccountAnchors& anchors() {
  static const AccountAnchors at = [] {
    const auto index = [](std::string_view column) {
      return record_field_index(account_fields(), column);
    };
    return AccountAnchors{index("service_id"), index("access_token"), index("monthly_cost"),
                          index("cost_cycle"), index("renewal_date")};
  }();
  return at;
}

// The list is written as text, member by member: a tree of every account
// with its seats took several times the answer's size and most of its time.
// The account's fields come from account_fields(), in its order; what the
// account joins or works out is written here, after the field it follows.
void write_account(http::JsonText& out, const LoadedAccount& a, Date today) {
  const AccountFigures f = account_figures(a);
  const int64_t expiring = std::count_if(
      a.active_seats.begin(), a.active_seats.end(),
      [&](const AccountSeat& s) { return s.end && days_between(today, *s.end) <= 3; });
  const AccountAnchors& at = anchors();
  out.begin_object().member("id", a.id);
  put_record(
      static_cast<const AccountInput&>(a), account_fields(),
      [&](const char* name, const auto& value) { out.member(name, value); },
      [&](size_t field) {
        if (field == at.service_id) {
          out.member("service_id", a.service_ref)
              .member("service_name", a.service_name)
              .member("service_icon", a.service_icon)
              .member("service_color", a.service_color);
        } else if (field == at.access_token) {
          out.member("invite_links_available", a.invite_links_available)
              .member("invite_links_used", a.invite_links_used);
        } else if (field == at.monthly_cost) {
          out.member("cost_raw", a.monthly_cost);
        } else if (field == at.cost_cycle) {
          out.member("monthly_cost", f.monthly_cost)
              .member("monthly_revenue", f.monthly_revenue)
              .member("margin", f.margin);
        } else if (field == at.renewal_date) {
          out.member("days_until_renewal", days_until(a.renewal_date, today));
        }
      });
  out.member("created_at", db_to_iso(a.created_at))
      .member("used_slots", f.used_slots)
      .member("expiring_clients", expiring)
      .key("active_clients")
      .begin_array();
  for (const AccountSeat& seat : a.active_seats) write_seat(out, seat, today);
  out.end_array().end_object();
}

// ---- Handlers --------------------------------------------------------------

Json list_handler(Context& ctx) {
  AccountListQuery query;
  query.q = ctx.query_optional_text("q");
  query.sort = http::read_sort(ctx, ACCOUNT_SORT_COLUMNS);
  query.page = http::read_page(ctx);
  const bool paged = query.q || query.sort || query.page.limit || ctx.req.has_param("offset");
  const Date today = local_today();
  AccountPage page;
  if (paged) {
    page = load_account_page(ctx.db(), query);
  } else {
    AccountSelection sel;
    sel.credentials = AccountCredentials::Decrypt;
    page.rows = load_accounts(ctx.db(), sel);
    page.total = int64_t(page.rows.size());
  }
  http::JsonText out;
  out.begin_array();
  for (const LoadedAccount& a : page.rows) write_account(out, a, today);
  out.end_array();
  http::set_total_count(ctx, page.total);
  return http::answer_json_text(ctx, out.take());
}

Json create_handler(Context& ctx) {
  return http::commit_created(ctx, account_body(), create_account);
}

Json change_handler(Context& ctx) {
  return http::commit_changed(ctx, "aid", account_body(), change_account);
}

Json delete_handler(Context& ctx) { return http::commit_changed(ctx, "aid", remove_account); }

// Asks only for accounts with a renewal date and leaves the credentials option at its default, as
// the rows carry no credentials. The rows keep the order load_accounts gives them.
Json renewals_handler(Context& ctx) {
  AccountSelection sel;
  sel.scope = AccountScope::WithRenewalDate;
  const Date today = local_today();
  Json out = Json::array();
  for (const LoadedAccount& a : load_accounts(ctx.db(), sel))
    out.push_back(renewal_entry(a, today));
  return out;
}

}  // namespace

// Outside the unnamed namespace because the header offers it to other callers. The caller supplies
// `today`, so the rows of one answer can share the same day.
Json renewal_entry(const LoadedAccount& account, Date today) {
  const AccountFigures f = account_figures(account);
  return Json{{"id", account.id},
              {"alias", account.alias},
              {"service_name", account.service_name},
              {"service_icon", account.service_icon},
              {"service_color", account.service_color},
              {"renewal_date", http::or_null(day_text(account.renewal_date))},
              {"days_left", http::or_null(days_until(account.renewal_date, today))},
              {"monthly_cost", f.monthly_cost},
              {"cost_cycle", account.cost_cycle},
              {"monthly_revenue", f.monthly_revenue},
              {"margin", f.margin},
              {"used_slots", f.used_slots},
              {"max_slots", account.max_slots}};
}

// The name in braces must match the one the handlers pass to path_int, here "aid".
void register_account_routes(http::Router& router) {
  router.get("/api/accounts", list_handler);
  router.post("/api/accounts", create_handler);
  router.put("/api/accounts/{aid}", change_handler);
  router.del("/api/accounts/{aid}", delete_handler);
  router.get("/api/account-renewals", renewals_handler);
}

}  // namespace kv::customers
