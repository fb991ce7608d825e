#include "customers/accounts_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "core/clock.h"
#include "customers/accounts.h"
#include "http/json_text.h"

// Implementation notes.
// Both lists go through load_accounts, so their figures and their handling of
// an account without service are the same as the dashboard's. A delete takes
// the account's invite links and its subscriptions' references along inside
// one savepoint: when the database refuses the account itself (a notification
// still names it) the earlier steps are undone with it and the request ends in
// the generic 500.

namespace kv::customers {

namespace {

using http::Context;
using http::HttpError;
using http::Json;

struct AccountBody {
  int64_t service_id = 0;
  std::string alias, account_email, account_password, access_url, access_token;
  int64_t max_slots = DEFAULT_MAX_SLOTS;
  std::string model;
  double monthly_cost = 0;
  std::string cost_cycle;
  std::optional<Date> renewal_date;
  std::string notes;
};

http::TextRule trimmed(size_t max_length) {
  http::TextRule r;
  r.trim = true;
  r.max_length = max_length;
  return r;
}

http::TextRule required_trimmed(size_t max_length) {
  http::TextRule r = trimmed(max_length);
  r.required = true;
  r.min_length = 1;
  return r;
}

// A text that must be exactly one of `values` (case-sensitive).
http::TextRule one_of(std::span<const std::string_view> values, std::string_view default_value,
                      std::string message) {
  http::TextRule r;
  r.default_value = std::string(default_value);
  r.check = [values, message](std::string& v) -> std::optional<std::string> {
    for (std::string_view allowed : values)
      if (v == allowed) return std::nullopt;
    return message;
  };
  return r;
}

constexpr std::array<std::string_view, 4> cycle_names() {
  std::array<std::string_view, 4> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = COST_CYCLE_MONTHS[i].name;
  return names;
}
constexpr std::array<std::string_view, 4> COST_CYCLE_NAMES = cycle_names();

// renewal_date: null or "" mean no date; any other text must be a real day.
void read_renewal_date(const Json* value, const Json& loc, AccountBody& out,
                       http::detail::Errors& errors) {
  out.renewal_date = std::nullopt;
  if (!value || value->is_null()) return;
  http::TextRule rule;
  rule.check = [](std::string& v) -> std::optional<std::string> {
    if (v.empty() || parse_date(v)) return std::nullopt;
    return "Fecha de renovación inválida, use YYYY-MM-DD";
  };
  if (auto text = http::detail::read_text(*value, loc, rule, errors); text && !text->empty())
    out.renewal_date = parse_date(*text);
}

const http::BodySchema<AccountBody>& account_body() {
  static const auto schema = [] {
    http::IntRule service_id;
    service_id.required = true;
    service_id.gt = 0;
    http::IntRule slots;
    slots.default_value = DEFAULT_MAX_SLOTS;
    slots.ge = 1;
    slots.le = 99;
    http::NumberRule cost;
    cost.ge = 0;
    return http::BodySchema<AccountBody>()
        .integer("service_id", &AccountBody::service_id, service_id)
        .text("alias", &AccountBody::alias, required_trimmed(120))
        .text("account_email", &AccountBody::account_email, trimmed(200))
        .text("account_password", &AccountBody::account_password, trimmed(200))
        .text("access_url", &AccountBody::access_url, trimmed(500))
        .text("access_token", &AccountBody::access_token, trimmed(1000))
        .integer("max_slots", &AccountBody::max_slots, slots)
        .text("model", &AccountBody::model,
              one_of(ACCOUNT_MODELS, DEFAULT_ACCOUNT_MODEL,
                     "model debe ser uno de ('perfiles', 'credenciales', 'enlace')"))
        .number("monthly_cost", &AccountBody::monthly_cost, cost)
        .text("cost_cycle", &AccountBody::cost_cycle,
              one_of(COST_CYCLE_NAMES, DEFAULT_COST_CYCLE,
                     "cost_cycle debe ser uno de ['annual', 'monthly', 'quarterly', 'semiannual']"))
        .custom("renewal_date", read_renewal_date)
        .text("notes", &AccountBody::notes, trimmed(4000));
  }();
  return schema;
}

// ---- Feature steps -------------------------------------------------------

void require_service(store::Session& db, int64_t service_id) {
  if (!db.scalar_int("SELECT 1 FROM services WHERE id = ?", service_id))
    throw HttpError(404, "Servicio no encontrado");
}

void require_account(store::Session& db, int64_t account_id) {
  if (!db.scalar_int("SELECT 1 FROM service_accounts WHERE id = ?", account_id))
    throw HttpError(404, "Cuenta no encontrada");
}

std::optional<std::string> renewal_text(const AccountBody& b) {
  if (!b.renewal_date) return std::nullopt;
  return format_date(*b.renewal_date);
}

int64_t insert_account(store::Session& db, const AccountBody& b) {
  db.exec(
      "INSERT INTO service_accounts (service_id, alias, account_email, account_password, "
      "access_url, access_token, invite_link, max_slots, model, monthly_cost, cost_cycle, "
      "renewal_date, notes, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      b.service_id, b.alias, b.account_email, store::Secret{b.account_password}, b.access_url,
      store::Secret{b.access_token}, store::Secret{""}, b.max_slots, b.model, b.monthly_cost,
      b.cost_cycle, renewal_text(b), b.notes, format_db_timestamp(utcnow()));
  return db.last_insert_id();
}

void update_account(store::Session& db, int64_t account_id, const AccountBody& b) {
  db.exec(
      "UPDATE service_accounts SET service_id = ?, alias = ?, account_email = ?, "
      "account_password = ?, access_url = ?, access_token = ?, max_slots = ?, model = ?, "
      "monthly_cost = ?, cost_cycle = ?, renewal_date = ?, notes = ? WHERE id = ?",
      b.service_id, b.alias, b.account_email, store::Secret{b.account_password}, b.access_url,
      store::Secret{b.access_token}, b.max_slots, b.model, b.monthly_cost, b.cost_cycle,
      renewal_text(b), b.notes, account_id);
}

// Deletes the account with its invite links and detaches its subscriptions,
// all or nothing.
void delete_account_with_links(store::Session& db, int64_t account_id) {
  db.savepoint([&] {
    db.exec("DELETE FROM invite_links WHERE account_id = ?", account_id);
    db.exec("UPDATE subscriptions SET account_id = NULL WHERE account_id = ?", account_id);
    db.exec("DELETE FROM service_accounts WHERE id = ?", account_id);
  });
}

int64_t create_account(store::Session& db, const AccountBody& b) {
  require_service(db, b.service_id);
  const int64_t id = insert_account(db, b);
  db.commit();
  return id;
}

void change_account(store::Session& db, int64_t aid, const AccountBody& b) {
  require_account(db, aid);
  require_service(db, b.service_id);
  const int64_t active = account_active_slots(db, aid);
  if (b.max_slots < active)
    throw HttpError(400, fmt::format("No puedes reducir slots a {}: la cuenta tiene {} cliente(s) "
                                     "activo(s)",
                                     b.max_slots, active));
  update_account(db, aid, b);
  db.commit();
}

void remove_account(store::Session& db, int64_t aid) {
  require_account(db, aid);
  if (const int64_t active = account_active_slots(db, aid); active > 0)
    throw HttpError(400, fmt::format("No se puede eliminar: hay {} cliente(s) activo(s) en esta "
                                     "cuenta. Expulsa o cancela sus suscripciones primero.",
                                     active));
  delete_account_with_links(db, aid);
  db.commit();
}

void write_seat(http::JsonText& out, const AccountSeat& seat, Date today) {
  out.begin_object()
      .member("id", seat.subscription_id)
      .member("client_name", seat.client_name)
      .member("client_whatsapp", seat.client_whatsapp)
      .member("client_telegram", seat.client_telegram)
      .member("profile_name", seat.profile_name)
      .member("profile_pin", seat.profile_pin)
      .member("price", seat.price.value_or(0.0))
      .member("end_date", seat.end ? format_date(*seat.end) : seat.end_date)
      .member("days_left", seat.end ? std::optional<int64_t>(days_between(today, *seat.end))
                                    : std::nullopt)
      .member("status", seat.status)
      .end_object();
}

// The list is written as text, member by member: a tree of every account
// with its seats took several times the answer's size and most of its time.
void write_account(http::JsonText& out, const LoadedAccount& a, Date today) {
  const AccountFigures f = account_figures(a);
  const int64_t expiring = std::count_if(
      a.active_seats.begin(), a.active_seats.end(),
      [&](const AccountSeat& s) { return s.end && days_between(today, *s.end) <= 3; });
  out.begin_object()
      .member("id", a.id)
      .member("service_id", a.service_id)
      .member("service_name", a.service_name)
      .member("service_icon", a.service_icon)
      .member("service_color", a.service_color)
      .member("alias", a.alias)
      .member("account_email", a.account_email)
      .member("account_password", a.account_password)
      .member("access_url", a.access_url)
      .member("access_token", a.access_token)
      .member("invite_links_available", a.invite_links_available)
      .member("invite_links_used", a.invite_links_used)
      .member("max_slots", a.max_slots)
      .member("model", a.model)
      .member("cost_raw", a.cost_raw.value_or(0.0))
      .member("cost_cycle", a.cost_cycle)
      .member("monthly_cost", f.monthly_cost)
      .member("monthly_revenue", f.monthly_revenue)
      .member("margin", f.margin)
      .member("renewal_date", a.renewal_date ? std::optional<std::string>(format_date(*a.renewal_date))
                                             : std::nullopt)
      .member("days_until_renewal", a.renewal_date
                                        ? std::optional<int64_t>(days_between(today, *a.renewal_date))
                                        : std::nullopt)
      .member("notes", a.notes)
      .member("created_at", db_to_iso(a.created_at))
      .member("used_slots", f.used_slots)
      .member("expiring_clients", expiring)
      .key("active_clients")
      .begin_array();
  for (const AccountSeat& seat : a.active_seats) write_seat(out, seat, today);
  out.end_array().end_object();
}

// ---- Handlers --------------------------------------------------------------

Json list_handler(Context& ctx) {
  AccountSelection sel;
  sel.credentials = AccountCredentials::Decrypt;
  const Date today = local_today();
  http::JsonText out;
  out.begin_array();
  for (const LoadedAccount& a : load_accounts(ctx.db(), sel)) write_account(out, a, today);
  out.end_array();
  http::send_json_text(ctx.res, out.take());
  ctx.mark_raw_response();
  return nullptr;
}

Json create_handler(Context& ctx) {
  const AccountBody body = ctx.body(account_body());
  return Json{{"id", create_account(ctx.db(), body)}, {"success", true}};
}

Json change_handler(Context& ctx) {
  const AccountBody body = ctx.body(account_body());
  change_account(ctx.db(), ctx.path_int("aid"), body);
  return Json{{"success", true}};
}

Json delete_handler(Context& ctx) {
  remove_account(ctx.db(), ctx.path_int("aid"));
  return Json{{"success", true}};
}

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

void register_account_routes(http::Router& router) {
  router.get("/api/accounts", list_handler);
  router.post("/api/accounts", create_handler);
  router.put("/api/accounts/{aid}", change_handler);
  router.del("/api/accounts/{aid}", delete_handler);
  router.get("/api/account-renewals", renewals_handler);
}

}  // namespace kv::customers
