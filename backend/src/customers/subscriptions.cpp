// Implementation notes.
// Every check of a function runs before its first write, so a refused
// request changes nothing. Renewal and reinstatement keep one message per
// subscription, type and local day; a manual expulsion always inserts,
// however many times a day it happens (messaging's subscription messages
// hold those rules). The list reads clients, services and accounts by joins
// and all payment counts in one grouped query; its columns are resolved by
// name once, before the rows are walked. The subscription's own columns, in
// the list's SELECT and row reader as in INSERT, UPDATE and the body's rules,
// are those of subscription_fields(), in its order; what the list joins is
// read beside them.
//
// A delete takes along every row that refers to the subscription: its
// payments, its notifications (their delivery statuses go with them) and its
// payment links, which mean nothing without it; the invite links given to it
// lose the binding but stay "used", since the link was handed out and cannot
// be given to anyone else.

#include "customers/subscriptions.h"

#include <fmt/format.h>

#include <functional>
#include <unordered_map>
#include <variant>

#include "core/clock.h"
#include "customers/accounts.h"
#include "customers/clients.h"
#include "customers/services.h"
#include "messaging/subscription_messages.h"
#include "store/activity_log.h"

namespace kv::customers {

namespace {

using http::HttpError;

// What the checks of a change need from the stored subscription.
struct Current {
  // Absent when the subscription sits on no account; renewal and reinstatement then skip the
  // capacity check.
  std::optional<int64_t> account_id;
  std::string status;
};

// Reads the stored state before anything is written. It also serves as a plain existence check, as
// in delete_subscription, which ignores the result.
Current load_or_404(store::Session& db, int64_t sid) {
  auto st = db.query("SELECT account_id, status FROM subscriptions WHERE id = ?", sid);
  if (!st.executeStep()) throw HttpError(404, "Suscripción no encontrada");
  Current c;
  c.account_id = store::read_optional_int(st.getColumn("account_id"));
  c.status = store::read_text(st.getColumn("status"));
  return c;
}

// Expects text that already passed iso_date_check: value() throws std::bad_optional_access on an
// unreadable date, which is not an HttpError.
Date to_date(const std::string& text) { return parse_date(text).value(); }

void require_period(const std::string& start, const std::string& end) {
  // Equal dates are refused too: a start of 2024-05-01 needs an end of 2024-05-02 or later.
  if (to_date(end) <= to_date(start))
    throw HttpError(400, "La fecha de vencimiento debe ser posterior a la fecha de inicio");
}

// The account must exist and belong to the service.
void check_account(store::Session& db, int64_t account_id, int64_t service_id) {
  // The service is read and compared here rather than in the WHERE clause, so that a missing
  // account (404) and one of another service (400) get different answers.
  auto st = db.query("SELECT service_id FROM service_accounts WHERE id = ?", account_id);
  if (!st.executeStep()) throw HttpError(404, "Cuenta no encontrada");
  // An account whose service_id is NULL reads as an absent value, which equals no id, so it is
  // refused as well.
  if (store::read_optional_int(st.getColumn("service_id")) != service_id)
    throw HttpError(400, "La cuenta no pertenece al servicio seleccionado");
}

// Binds the list filters, in the order the WHERE clause names them.
struct ListQuery {
  std::string where;
  std::vector<std::variant<std::string, int64_t>> args;

  // The "1 = 1" start lets each condition begin with AND and keeps the clause valid when no filter
  // is set. Each placeholder is added together with its argument, so the two stay in step: status
  // "active" and client 7 give "s.status = ? AND s.client_id = ?" with the arguments "active", 7.
  // Code that extends the clause later must keep the same pairing.
  explicit ListQuery(const SubscriptionFilter& f) {
    where = " WHERE 1 = 1";
    if (f.status != "all") {
      where += " AND s.status = ?";
      args.emplace_back(f.status);
    }
    if (f.service_id != 0) {
      where += " AND s.service_id = ?";
      args.emplace_back(f.service_id);
    }
    if (f.client_id != 0) {
      where += " AND s.client_id = ?";
      args.emplace_back(f.client_id);
    }
  }

  // Can be called several times on one filter, as the lists do for their rows and their counts.
  // Arguments are bound from position 1, SQLite's first, so `sql` must hold the placeholders of
  // `where` and no others ahead of them.
  SQLite::Statement prepare(store::Session& db, const std::string& sql) const {
    SQLite::Statement st(db.db(), sql);
    int i = 1;
    for (const auto& a : args) std::visit([&](const auto& v) { st.bind(i++, v); }, a);
    return st;
  }
};

// Uses the same filter as the rows, so the two queries cover the same subscriptions. The inner
// join gives no group for a subscription without payments: a missing key means zero, and the
// reader has to treat it so.
std::unordered_map<int64_t, int64_t> payment_counts(store::Session& db, const ListQuery& q) {
  std::unordered_map<int64_t, int64_t> counts;
  auto st = q.prepare(db,
                      "SELECT p.subscription_id AS subscription_id, COUNT(*) AS payments "
                      "FROM payments p JOIN subscriptions s ON s.id = p.subscription_id" +
                          q.where + " GROUP BY p.subscription_id");
  const int subscription_id = st.getColumnIndex("subscription_id");
  const int payments = st.getColumnIndex("payments");
  while (st.executeStep())
    counts[st.getColumn(subscription_id).getInt64()] = st.getColumn(payments).getInt64();
  return counts;
}

// The columns of a listed row: the subscription's own, then what it joins;
// the payment count comes after them.
const std::string& row_columns() {
  // Stops before FROM so that the paged list can add its payment_count column between this text
  // and ROW_JOINS. The aliases are the names walk_rows looks up; renaming one here means renaming
  // it there.
  static const std::string sql =
      "SELECT s.id AS id, " + record_select(subscription_fields(), "s") +
      ", s.status AS status, s.created_at AS created_at, c.name AS client_name, "
      "c.whatsapp AS client_whatsapp, c.telegram AS client_telegram, "
      "v.name AS service_name, v.icon AS service_icon, v.color AS service_color, "
      "a.alias AS account_alias";
  return sql;
}
// Left joins keep a subscription in the list when its client, service or account is missing; inner
// joins would drop it silently. The filters and page_order rely on the short table names given
// here.
constexpr const char* ROW_JOINS =
    " FROM subscriptions s LEFT JOIN clients c ON c.id = s.client_id "
    "LEFT JOIN services v ON v.id = s.service_id "
    "LEFT JOIN service_accounts a ON a.id = s.account_id";

// Walks the rows of a row_columns() statement; each row's payment count comes
// from `count_of`.
void walk_rows(SQLite::Statement& st, const std::function<int64_t(int64_t id)>& count_of,
               const std::function<void(const SubscriptionRow&)>& visit) {
  // Positions are looked up before the first step and reused for each row, which saves a search by
  // name per column and row.
  const auto at = [&](const char* name) { return st.getColumnIndex(name); };
  const std::vector<int> fields = record_positions(st, subscription_fields());
  const int id = at("id"), client_id = at("client_id"), client_name = at("client_name"),
            client_whatsapp = at("client_whatsapp"), client_telegram = at("client_telegram"),
            service_id = at("service_id"), service_name = at("service_name"),
            service_icon = at("service_icon"), service_color = at("service_color"),
            account_alias = at("account_alias"), status = at("status"),
            created_at = at("created_at");
  // One row is refilled for every step, so its texts keep their memory from
  // row to row (NULL as "").
  SubscriptionRow r;
  const auto text = [&](std::string& out, int column) {
    out.assign(st.getColumn(column).getText(""));
  };
  // Taken once, so that all rows of a walk count from the same day even if midnight passes
  // meanwhile.
  const Date today = local_today();
  while (st.executeStep()) {
    // Fills the part inherited from SubscriptionInput through the field table; the lines below add
    // what the table does not cover.
    read_record(st, fields, subscription_fields(), static_cast<SubscriptionInput&>(r));
    r.id = st.getColumn(id).getInt64();
    // Read a second time, as an optional: the inherited client_id cannot tell NULL from 0. The
    // service below is handled the same way.
    r.client_ref = store::read_optional_int(st.getColumn(client_id));
    text(r.client_name, client_name);
    text(r.client_whatsapp, client_whatsapp);
    text(r.client_telegram, client_telegram);
    r.service_ref = store::read_optional_int(st.getColumn(service_id));
    text(r.service_name, service_name);
    text(r.service_icon, service_icon);
    text(r.service_color, service_color);
    r.account_alias = store::read_optional_text(st.getColumn(account_alias));
    text(r.status, status);
    // The row is reused, so without this reset an expelled subscription would show the days of the
    // active one before it. The value goes negative once the end date has passed: on 10 May, an
    // end of 15 May gives 5 and one of 8 May gives -2.
    r.days_left.reset();
    if (r.status == "active")
      if (auto end = parse_date(r.end_date)) r.days_left = (*end - today).count();
    // Called while the statement still stands on this row, which the paged list needs because its
    // count is a column of the same statement.
    r.payment_count = count_of(r.id);
    text(r.created_at, created_at);
    visit(r);
  }
}

// An absent result accepts the value; a returned text is the reason for refusing it. The value
// itself is left as it came.
std::optional<std::string> iso_date_check(std::string& value) {
  if (parse_date(value)) return std::nullopt;
  return "Fecha inválida, use formato YYYY-MM-DD";
}

// A new subscription is active from the start, so the status is written into the text. The one
// placeholder after those of the fields is the creation time, bound at the position bind_record
// returns.
const std::string& insert_subscription_sql() {
  static const std::string sql = "INSERT INTO subscriptions (" +
                                 record_columns(subscription_fields()) +
                                 ", status, created_at) VALUES (" +
                                 record_placeholders(subscription_fields()) + ", 'active', ?)";
  return sql;
}

// Sets only the columns of the field table: status and creation time survive an edit. The id is
// the last placeholder, after all the fields.
const std::string& update_subscription_sql() {
  static const std::string sql = "UPDATE subscriptions SET " +
                                 record_columns(subscription_fields(), "", " = ?") +
                                 " WHERE id = ?";
  return sql;
}

// ORDER BY of a page.
std::string page_order(const std::optional<http::SortRequest>& sort) {
  // The id closes this order, and the sorted one below, because rows that tie on everything else
  // could otherwise move between pages and be shown twice or skipped.
  if (!sort) return "s.end_date, s.id";
  // The column name becomes part of the SQL text and is not bound, so it must already be one of
  // SUBSCRIPTION_SORT_COLUMNS here. The two joined names need their own expressions; the others
  // are columns of subscriptions.
  const char* dir = sort->descending ? " DESC" : "";
  std::string first;
  if (sort->column == "client_name")
    first = fmt::format("c.name_key{0}, c.name{0}", dir);
  else if (sort->column == "service_name")
    first = fmt::format("v.name COLLATE NOCASE{0}", dir);
  else
    first = "s." + sort->column + dir;
  // The direction applies to the tie-breakers too: price descending gives "s.price DESC,
  // s.end_date DESC, s.id DESC".
  return fmt::format("{0}, s.end_date{1}, s.id{1}", first, dir);
}

}  // namespace

// Dates that pass this rule are what to_date relies on, and their fixed form lets SQL compare and
// sort them as text.
http::TextRule required_date_rule() { return {.required = true, .check = iso_date_check}; }

std::span<const SubscriptionField> subscription_fields() {
  using S = SubscriptionInput;
  // The order of the entries sets the order of the columns and of the bound values alike, so a
  // field added here reaches the list, INSERT and UPDATE together; its column must exist in the
  // table. An account may be left out, but a given one must be at least 1.
  static const SubscriptionField FIELDS[] = {
      // The client and the service are answered with the records they name,
      // which older data may lack.
      {.column = "client_id",
       .member = &S::client_id,
       .rule = http::IntRule{.required = true, .gt = 0},
       .answer = FieldAnswer::ByRecordWriter},
      {.column = "service_id",
       .member = &S::service_id,
       .rule = http::IntRule{.required = true, .gt = 0},
       .answer = FieldAnswer::ByRecordWriter},
      {.column = "account_id", .member = &S::account_id, .rule = http::IntRule{.ge = 1}},
      {.column = "profile_name",
       .member = &S::profile_name,
       .rule = http::TextRule{.max_length = 120}},
      {.column = "profile_pin",
       .member = &S::profile_pin,
       .rule = http::TextRule{.max_length = 20}},
      {.column = "start_date", .member = &S::start_date, .rule = required_date_rule()},
      {.column = "end_date", .member = &S::end_date, .rule = required_date_rule()},
      {.column = "price", .member = &S::price, .rule = http::NumberRule{.ge = 0.0}},
      {.column = "notes", .member = &S::notes, .rule = http::TextRule{.max_length = 4000}},
  };
  return FIELDS;
}

void for_each_subscription(store::Session& db, const SubscriptionFilter& filter,
                           const std::function<void(const SubscriptionRow&)>& visit) {
  const ListQuery q(filter);
  // Read in full before the rows, so the list costs two queries however many subscriptions it has.
  const std::unordered_map<int64_t, int64_t> counts = payment_counts(db, q);
  auto st = q.prepare(db, fmt::format("{}{}{} ORDER BY s.end_date ASC, s.id ASC", row_columns(),
                                      ROW_JOINS, q.where));
  walk_rows(
      st,
      [&](int64_t id) {
        const auto count = counts.find(id);
        // No entry means no payments, since payment_counts leaves such subscriptions out.
        return count == counts.end() ? 0 : count->second;
      },
      visit);
}

int64_t list_subscriptions_page(store::Session& db, const SubscriptionListQuery& query,
                                const std::function<void(const SubscriptionRow&)>& visit) {
  // Starts from the common filters and adds the page's own conditions, each with its argument. The
  // finished clause serves both the page and the total, so the two cannot disagree about which
  // subscriptions match.
  ListQuery q(query.filter);
  if (query.account_id) {
    q.where += " AND s.account_id = ?";
    q.args.emplace_back(*query.account_id);
  }
  if (query.end_from) {
    // A text comparison is enough: days written YYYY-MM-DD sort in calendar order. Both bounds
    // include their own day.
    q.where += " AND s.end_date >= ?";
    q.args.emplace_back(std::in_place_type<std::string>, format_date(*query.end_from));
  }
  if (query.end_to) {
    q.where += " AND s.end_date <= ?";
    q.args.emplace_back(std::in_place_type<std::string>, format_date(*query.end_to));
  }
  if (query.q)
    if (auto match = phone::client_id_match("s.client_id", *query.q,
                                            {phone::service_name_match("s.service_id")})) {
      // The condition and its arguments are added together, in the order the match gives them.
      // When the search text yields no condition, the list is not narrowed by it.
      q.where += " AND " + match->sql;
      for (std::string& a : match->args) q.args.emplace_back(std::move(a));
    }
  {
    // The payment count of each row of the page, through the payments' index.
    auto st = q.prepare(db, fmt::format("{}, (SELECT COUNT(*) FROM payments p WHERE "
                                        "p.subscription_id = s.id) AS payment_count{}{} "
                                        "ORDER BY {}{}",
                                        row_columns(), ROW_JOINS, q.where, page_order(query.sort),
                                        http::page_sql(query.page)));
    // The count is a column of the page's own statement, so the callback ignores the id and reads
    // the current row.
    const int payment_count = st.getColumnIndex("payment_count");
    walk_rows(
        st, [&](int64_t) { return st.getColumn(payment_count).getInt64(); }, visit);
  }
  // Leaves out the page limit and the order, so it counts all matches. It keeps the joins so that
  // any table name used in the clause still resolves.
  auto count = q.prepare(db, fmt::format("SELECT COUNT(*){}{}", ROW_JOINS, q.where));
  // A COUNT without GROUP BY gives exactly one row, 0 when nothing matches, so the result of the
  // step needs no check.
  count.executeStep();
  return count.getColumn(0).getInt64();
}

CreatedSubscription create_subscription(store::Session& db, const SubscriptionInput& in) {
  require_period(in.start_date, in.end_date);
  // Only a new subscription demands an active client; update_subscription accepts an inactive one,
  // so existing subscriptions stay editable.
  if (!db.scalar_int("SELECT id FROM clients WHERE id = ? AND active = 1", in.client_id))
    throw HttpError(404, "Cliente no encontrado o inactivo");
  require_service(db, in.service_id);
  if (in.account_id) {
    check_account(db, *in.account_id, in.service_id);
    // There is no subscription id to pass yet, unlike in the other callers, which give the id of
    // the one being changed.
    ensure_account_capacity(db, *in.account_id, std::nullopt);
  }
  db.exec_bound(insert_subscription_sql(), [&](SQLite::Statement& st) {
    // Nine fields take positions 1 to 9, and the creation time goes into the next one.
    const int next = bind_record(st, 1, subscription_fields(), in);
    store::Session::bind_param(st, next, format_db_timestamp(utcnow()));
  });
  CreatedSubscription out;
  // Taken straight after the INSERT: a later insert on the same connection, such as one for the
  // activity log, would replace the value.
  out.id = db.last_insert_id();
  // After this, access_pending becomes true when a profile name or PIN was given, or when the
  // account holds an email, password, URL or token or has the model 'enlace'. An account with none
  // of these, and no profile data, leaves it false.
  store::record_subscription_created(db, out.id);
  // Encrypted columns keep "" as "", so emptiness is readable without decrypting.
  out.access_pending =
      !in.profile_name.empty() || !in.profile_pin.empty() ||
      (in.account_id &&
       db.scalar_int("SELECT 1 FROM service_accounts WHERE id = ? AND ("
                     "coalesce(account_email, '') <> '' OR coalesce(account_password, '') <> '' "
                     "OR coalesce(access_url, '') <> '' OR coalesce(access_token, '') <> '' "
                     "OR model = 'enlace')",
                     *in.account_id)
           .has_value());
  return out;
}

void update_subscription(store::Session& db, int64_t sid, const SubscriptionInput& in) {
  const Current cur = load_or_404(db, sid);
  require_period(in.start_date, in.end_date);
  if (!db.scalar_int("SELECT id FROM clients WHERE id = ?", in.client_id))
    throw HttpError(404, "Cliente no encontrado");
  require_service(db, in.service_id);
  if (in.account_id) check_account(db, *in.account_id, in.service_id);
  // Only an active subscription is held to the capacity here. One that is not active can be edited
  // freely; renewal and reinstatement run the check when they make it active.
  if (cur.status == "active" && in.account_id) ensure_account_capacity(db, *in.account_id, sid);
  // Must be taken before the UPDATE, since the activity record needs the old values to set beside
  // the new ones.
  const store::SubscriptionSnapshot before = store::snapshot_subscription(db, sid);
  db.exec_bound(update_subscription_sql(), [&](SQLite::Statement& st) {
    const int next = bind_record(st, 1, subscription_fields(), in);
    // Goes into the placeholder after the fields, the id of the WHERE clause; a wrong position
    // would change another row or none.
    store::Session::bind_param(st, next, sid);
  });
  store::record_subscription_change(db, store::activity::SUBSCRIPTION_CHANGED, before);
}

void renew_subscription(store::Session& db, int64_t sid, const RenewInput& in) {
  // Any status may be renewed: the UPDATE below sets 'active', so renewing an expelled
  // subscription also brings it back.
  const Current cur = load_or_404(db, sid);
  const Date new_end = to_date(in.new_end_date);
  // Today itself is refused: on 10 May the earliest new end is 11 May.
  if (new_end <= local_today())
    throw HttpError(400, "La fecha de renovación debe ser posterior a hoy");
  // The stored account is checked, as a renewal cannot choose another. This comes before the
  // writes because the subscription may be turning active again.
  if (cur.account_id) ensure_account_capacity(db, *cur.account_id, sid);
  const store::SubscriptionSnapshot before = store::snapshot_subscription(db, sid);
  db.exec("UPDATE subscriptions SET end_date = ?, status = 'active' WHERE id = ?", in.new_end_date,
          sid);
  // A price of 0 renews without a payment row, even when one was asked for. The amount goes only
  // to the payment; the subscription keeps its own price.
  const bool paid = in.record_payment && in.price > 0;
  if (paid)
    db.exec(
        "INSERT INTO payments (subscription_id, amount, method, notes, paid_at) "
        "VALUES (?, ?, ?, '', ?)",
        sid, in.price, in.payment_method, format_db_timestamp(utcnow()));
  // The payment is added to the activity entry only when a row was inserted; otherwise an empty
  // Json is passed.
  store::record_subscription_change(
      db, store::activity::RENEWED, before, store::Origin::Operator,
      paid ? Json{{"payment", {{"amount", in.price}, {"method", in.payment_method}}}} : Json());
  messaging::queue_subscription_message(db, sid, messaging::SubscriptionEvent::Renewed);
}

ExpelOutcome expel_subscription(store::Session& db, int64_t sid) {
  const Current cur = load_or_404(db, sid);
  // Repeating an expulsion is not an error, but it writes nothing: no second activity entry and no
  // second message to the client.
  if (cur.status == "expelled") return ExpelOutcome::AlreadyExpelled;
  const store::SubscriptionSnapshot before = store::snapshot_subscription(db, sid);
  // The account stays on the row, so a later reinstatement knows which account's capacity to
  // check.
  db.exec("UPDATE subscriptions SET status = 'expelled' WHERE id = ?", sid);
  store::record_subscription_change(db, store::activity::EXPELLED, before);
  messaging::queue_subscription_message(db, sid, messaging::SubscriptionEvent::Expelled);
  return ExpelOutcome::Expelled;
}

void reinstate_subscription(store::Session& db, int64_t sid, const ReinstateInput& in) {
  const Current cur = load_or_404(db, sid);
  if (cur.status != "expelled")
    throw HttpError(400, "Solo se pueden reintegrar suscripciones expulsadas");
  // The account may have filled up since the expulsion, so its capacity is checked again before
  // the status changes.
  if (cur.account_id) ensure_account_capacity(db, *cur.account_id, sid);
  const store::SubscriptionSnapshot before = store::snapshot_subscription(db, sid);
  // Starts a new period at a new price; client, service, account, profile and notes stay as they
  // were. No payment is recorded here, unlike in a renewal.
  db.exec(
      "UPDATE subscriptions SET status = 'active', start_date = ?, end_date = ?, price = ? "
      "WHERE id = ?",
      in.start_date, in.end_date, in.price, sid);
  store::record_subscription_change(db, store::activity::REINSTATED, before);
  messaging::queue_subscription_message(db, sid, messaging::SubscriptionEvent::Reinstated);
}

void delete_subscription(store::Session& db, int64_t sid) {
  load_or_404(db, sid);
  // The last chance to read the subscription: the activity entry is written after its row is gone.
  const store::SubscriptionSnapshot before = store::snapshot_subscription(db, sid);
  // Rows that refer to the subscription are handled before its own row, so none points to a
  // missing subscription at any step. If a statement throws, the earlier deletions are undone too.
  db.savepoint([&] {
    db.exec("DELETE FROM payments WHERE subscription_id = ?", sid);
    db.exec("DELETE FROM notification_logs WHERE subscription_id = ?", sid);
    db.exec("DELETE FROM payment_links WHERE subscription_id = ?", sid);
    db.exec("UPDATE invite_links SET subscription_id = NULL WHERE subscription_id = ?", sid);
    db.exec("DELETE FROM subscriptions WHERE id = ?", sid);
    // Inside the savepoint, so that the deletion and its activity entry stand or fall together.
    store::record_subscription_change(db, store::activity::SUBSCRIPTION_DELETED, before);
  });
}

}  // namespace kv::customers
