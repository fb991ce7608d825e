/*
 * Turns HTTP requests on /api/subscriptions into calls of the subscription functions and shapes
 * their JSON answers. Reads are written straight to text, one row at a time, while writes validate
 * the body, apply the change on the request's session and then commit. Renew, reinstate and expel
 * also wake the message sender, and they do it after the commit. An exception on the way skips the
 * commit here and is left for App::dispatch to turn into an error answer. What outlives a request
 * is constant: the schemas, the row anchors and the fixed success answer.
 */
#include "customers/subscriptions_routes.h"

#include <algorithm>
#include <iterator>

#include "core/clock.h"
#include "customers/subscriptions.h"
#include "http/json_text.h"
#include "http/list_query.h"
#include "messaging/subscription_messages.h"

namespace kv::customers {

namespace {

using http::Context;
using http::Json;

constexpr const char* ACCESS_HINT =
    "Suscripción creada. Cuando quieras, usá el botón 🔑 «Enviar datos» para mandarle los "
    "accesos al cliente por WhatsApp.";

// Shared by the renew and reinstate schemas. Those are function-local statics first built inside a
// request, so this namespace-scope object is initialised before they take it.
const http::TextRule DATE_RULE = required_date_rule();

const http::BodySchema<SubscriptionInput>& subscription_schema() {
  static const auto schema = record_body_schema(subscription_fields());
  return schema;
}

const http::BodySchema<RenewInput>& renew_schema() {
  using R = RenewInput;
  // An omitted record_payment counts as true and an omitted payment_method as "efectivo", so a
  // renewal records a payment unless the caller opts out. A price of 0 is accepted, -1 is refused.
  static const auto schema =
      http::BodySchema<R>()
          .text("new_end_date", &R::new_end_date, DATE_RULE)
          .number("price", &R::price, {.ge = 0.0})
          .boolean("record_payment", &R::record_payment, {.default_value = true})
          .text("payment_method", &R::payment_method,
                {.default_value = "efectivo", .max_length = 40});
  return schema;
}

const http::BodySchema<ReinstateInput>& reinstate_schema() {
  using R = ReinstateInput;
  // Unlike a renewal, this takes both dates and has no payment members.
  static const auto schema = http::BodySchema<R>()
                                 .text("start_date", &R::start_date, DATE_RULE)
                                 .text("end_date", &R::end_date, DATE_RULE)
                                 .number("price", &R::price, {.ge = 0.0});
  return schema;
}

const Json SUCCESS{{"success", true}};

// The positions in subscription_fields() of the fields the row's own members
// follow (resolved once).
struct RowAnchors {
  // These are indexes into the field table, not database ids. They are compared with the position
  // that put_record hands to its second callback.
  size_t client_id, service_id, account_id, price, notes;
};
const RowAnchors& anchors() {
  static const RowAnchors at = [] {
    // The names must be spelled as in subscription_fields(); renaming a column there means
    // changing it here too.
    const auto index = [](std::string_view column) {
      return record_field_index(subscription_fields(), column);
    };
    return RowAnchors{index("client_id"), index("service_id"), index("account_id"), index("price"),
                      index("notes")};
  }();
  return at;
}

// One listed subscription as a member of the answer's array: its fields from
// subscription_fields(), in its order, and after the field it follows what
// the row joins or works out.
void write_row(http::JsonText& out, const SubscriptionRow& r) {
  // Looked up once for the process, so each row costs integer comparisons instead of searches by
  // column name.
  const RowAnchors& at = anchors();
  out.begin_object().member("id", r.id);
  // The cast views the row as its input base without copying it. The first callback writes a plain
  // field, the second gets a field's position and adds the members that belong there, so
  // reordering the table also moves the joined members.
  put_record(
      static_cast<const SubscriptionInput&>(r), subscription_fields(),
      [&](const char* name, const auto& value) { out.member(name, value); },
      [&](size_t field) {
        if (field == at.client_id) {
          out.member("client_id", r.client_ref)
              .member("client_name", r.client_name)
              .member("client_whatsapp", r.client_whatsapp)
              .member("client_telegram", r.client_telegram);
        } else if (field == at.service_id) {
          out.member("service_id", r.service_ref)
              .member("service_name", r.service_name)
              .member("service_icon", r.service_icon)
              .member("service_color", r.service_color);
        } else if (field == at.account_id) {
          // Only the alias is added here, whereas the client and service branches write their id
          // member themselves, from the row's client_ref and service_ref.
          out.member("account_alias", r.account_alias);
        } else if (field == at.price) {
          out.member("status", r.status).member("days_left", r.days_left);
        } else if (field == at.notes) {
          out.member("payment_count", r.payment_count);
        }
      });
  out.member("created_at", db_to_iso(r.created_at)).end_object();
}

// What a handler does after its change: commit, and for a change that
// queued a message to the client wake the sender once committed.
enum class AfterChange { Commit, CommitAndDeliver };

void finish(Context& ctx, AfterChange after) {
  // The commit has to come first: a sender woken earlier could look for the queued message before
  // it is visible. If the commit throws, the sender is not woken.
  ctx.db().commit();
  if (after == AfterChange::CommitAndDeliver) messaging::deliver_queued_soon();
}

// A change of the subscription named by the path, with a body.
template <class Body>
Json change(Context& ctx, const http::BodySchema<Body>& schema,
            void (*apply)(store::Session&, int64_t, const Body&), AfterChange after) {
  // The body is read before anything is applied, so an invalid one leaves the subscription
  // untouched. If apply throws, finish is not reached and nothing is committed here.
  const Body body = ctx.body(schema);
  apply(ctx.db(), ctx.path_int("sid"), body);
  finish(ctx, after);
  return SUCCESS;
}

// The parameters beyond the original three; none of them given keeps the
// whole list as it always was.
constexpr const char* PAGE_PARAMETERS[] = {"limit",      "offset",   "sort",  "q",
                                           "account_id", "end_from", "end_to"};

Json list(Context& ctx) {
  SubscriptionListQuery query;
  SubscriptionFilter& filter = query.filter;
  // The three filter members work in both modes, and their parameters are absent from
  // PAGE_PARAMETERS: a request with only status or client_id still gets the unpaged list.
  filter.status = ctx.query_text("status", "all");
  filter.service_id = ctx.query_int("service_id", 0);
  filter.client_id = ctx.query_int("client_id", 0);
  query.account_id = http::read_query_id(ctx, "account_id");
  query.end_from = http::read_query_date(ctx, "end_from");
  query.end_to = http::read_query_date(ctx, "end_to");
  query.q = ctx.query_optional_text("q");
  query.sort = http::read_sort(ctx, SUBSCRIPTION_SORT_COLUMNS);
  query.page = http::read_page(ctx);
  // The unpaged branch passes on only the filter. A new parameter stored elsewhere in the query
  // must therefore be added to PAGE_PARAMETERS, or it would be read and then ignored when sent
  // alone.
  const bool paged = http::has_any_param(ctx, PAGE_PARAMETERS);
  // Written row by row as text, without a tree.
  http::JsonText out;
  out.begin_array();
  int64_t total = 0;
  if (paged) {
    // In this mode the total comes from the query function, not from counting the rows written,
    // while the other branch counts each row as it goes.
    total = list_subscriptions_page(ctx.db(), query,
                                    [&](const SubscriptionRow& r) { write_row(out, r); });
  } else {
    for_each_subscription(ctx.db(), filter, [&](const SubscriptionRow& r) {
      write_row(out, r);
      ++total;
    });
  }
  out.end_array();
  // Set after the rows because the unpaged total is known only once the last one has been written.
  http::set_total_count(ctx, total);
  return http::answer_json_text(ctx, out.take());
}

Json create(Context& ctx) {
  const auto body = ctx.body(subscription_schema());
  const CreatedSubscription created = create_subscription(ctx.db(), body);
  // A plain commit: creation does not wake the sender. The client's access data goes out
  // separately, as the hint tells the user.
  finish(ctx, AfterChange::Commit);
  Json out{{"id", created.id}, {"success", true}};
  // Both members are left out, not set to false, when no access data is pending.
  if (created.access_pending) {
    out["access_pending"] = true;
    out["hint"] = ACCESS_HINT;
  }
  return out;
}

Json update(Context& ctx) {
  return http::commit_changed(ctx, "sid", subscription_schema(), update_subscription);
}

Json renew(Context& ctx) {
  return change(ctx, renew_schema(), renew_subscription, AfterChange::CommitAndDeliver);
}

Json reinstate(Context& ctx) {
  return change(ctx, reinstate_schema(), reinstate_subscription, AfterChange::CommitAndDeliver);
}

Json expel(Context& ctx) {
  // Expelling twice is not an error. The repeat returns before finish, so it neither commits nor
  // wakes the sender, and "already" lets the caller tell it from the first time.
  if (expel_subscription(ctx.db(), ctx.path_int("sid")) == ExpelOutcome::AlreadyExpelled)
    return Json{{"success", true}, {"already", true}};
  finish(ctx, AfterChange::CommitAndDeliver);
  return SUCCESS;
}

Json remove(Context& ctx) { return http::commit_changed(ctx, "sid", delete_subscription); }

}  // namespace

const http::BodySchema<SubscriptionInput>& subscription_body() { return subscription_schema(); }

void register_subscription_routes(http::Router& router) {
  // The placeholder name {sid} is the key that the handlers pass to path_int and commit_changed,
  // so it must change in all of them together. For example, POST /api/subscriptions/7/renew runs
  // renew with sid 7.
  router.get("/api/subscriptions", list);
  router.post("/api/subscriptions", create);
  router.put("/api/subscriptions/{sid}", update);
  router.del("/api/subscriptions/{sid}", remove);
  router.post("/api/subscriptions/{sid}/renew", renew);
  router.post("/api/subscriptions/{sid}/expel", expel);
  router.post("/api/subscriptions/{sid}/reinstate", reinstate);
}

}  // namespace kv::customers
