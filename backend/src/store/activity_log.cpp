// Implementation notes.
// An entry keeps the UTC instant (created_at, the stored form every table
// uses, which the date filters compare with local_day_utc_bounds) and the
// shop's wall clock at that instant (local_at), so that it reads as it
// happened whatever the zone does later, also across a clock step.
// States are small JSON objects of plain columns only. The encrypted values
// of an account are decrypted here to tell whether they changed and then
// dropped; an entry says "changed" and never carries one. Settings are all
// encrypted at rest, so a setting's entry names its key alone.
// The ids of client, subscription and account are plain numbers without
// foreign keys: an entry outlives what it names.

#include "store/activity_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "store/settings.h"

namespace kv::store {

namespace {

// Null gives an empty string. The replace handler puts U+FFFD where a string holds invalid UTF-8;
// with the default handler dump would throw, and one badly encoded name would make the whole entry
// fail.
std::string json_text(const Json& j) {
  return j.is_null() ? std::string() : j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Reads back what record_activity stored. SQL NULL, empty text and malformed JSON all become null;
// parsing runs with exceptions off, so one damaged row cannot stop list_activity from returning
// the others.
Json parse_state(const SQLite::Column& column) {
  if (column.isNull()) return nullptr;
  const std::string text = column.getString();
  if (text.empty()) return nullptr;
  Json parsed = Json::parse(text, nullptr, false);
  return parsed.is_discarded() ? Json(nullptr) : parsed;
}

// The separator appears only between two non-empty parts: "Ana" with "" gives "Ana", and two empty
// parts give "".
std::string subject_of(const std::string& left, const std::string& right) {
  if (left.empty()) return right;
  if (right.empty()) return left;
  return left + " · " + right;
}

// An absent id is kept as an explicit null, so the key is present in every subscription state and
// two states compare member by member.
Json optional_json(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

const char* origin_name(Origin origin) {
  // There is no default label, so a compiler that checks enum switches can point out a newly added
  // origin. Operator leaves the switch and takes the final return, as would a value outside the
  // enumerators.
  switch (origin) {
    case Origin::DailyCheck:
      return "daily_check";
    case Origin::Webhook:
      return "webhook";
    case Origin::Poller:
      return "poller";
    case Origin::Operator:
      break;
  }
  return "operator";
}

void record_activity(Session& db, const ActivityEntry& e) {
  // The clock is read once and both time columns derive from this value; two readings could make
  // created_at and local_at name different instants.
  const Timestamp now = utcnow();
  // The arguments follow the column list by position, so a new column needs its name, its
  // placeholder and its value at the same place. A null state is passed as an empty optional
  // instead of json_text's empty string.
  db.exec(
      "INSERT INTO activity_log (created_at, local_at, kind, origin, client_id, subscription_id, "
      "account_id, subject, before_state, after_state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      format_db_timestamp(now), format_db_timestamp(to_local(now)), e.kind, origin_name(e.origin),
      e.client_id, e.subscription_id, e.account_id, e.subject,
      e.before.is_null() ? std::optional<std::string>() : json_text(e.before),
      e.after.is_null() ? std::optional<std::string>() : json_text(e.after));
}

// ---- Subscriptions.

SubscriptionSnapshot snapshot_subscription(Session& db, int64_t subscription_id) {
  // The id is set before the query, so a missing subscription still returns it, with a null state.
  // The left joins keep the row when its client, service or account is absent, and those names
  // then read as empty.
  SubscriptionSnapshot s;
  s.id = subscription_id;
  auto st = db.query(
      "SELECT s.client_id AS client_id, s.account_id AS account_id, s.status AS status, "
      "s.start_date AS start_date, s.end_date AS end_date, s.price AS price, "
      "c.name AS client_name, v.name AS service_name, a.alias AS account_alias "
      "FROM subscriptions s LEFT JOIN clients c ON c.id = s.client_id "
      "LEFT JOIN services v ON v.id = s.service_id "
      "LEFT JOIN service_accounts a ON a.id = s.account_id WHERE s.id = ?",
      subscription_id);
  if (!st.executeStep()) return s;
  s.client_id = read_optional_int(st.getColumn("client_id"));
  s.account_id = read_optional_int(st.getColumn("account_id"));
  s.subject =
      subject_of(read_text(st.getColumn("client_name")), read_text(st.getColumn("service_name")));
  // A NULL price counts as 0.0, so going from NULL to 0 is not seen as a change.
  const SQLite::Column price = st.getColumn("price");
  // record_subscription_change compares this whole object, so every member added here also becomes
  // something that triggers an entry. The alias is part of it: renaming the account between two
  // snapshots counts as a change.
  s.state = Json{{"status", read_text(st.getColumn("status"))},
                 {"start_date", read_text(st.getColumn("start_date"))},
                 {"end_date", read_text(st.getColumn("end_date"))},
                 {"price", price.isNull() ? 0.0 : price.getDouble()},
                 {"account_id", optional_json(s.account_id)},
                 {"account", read_text(st.getColumn("account_alias"))}};
  return s;
}

void record_subscription_change(Session& db, std::string_view kind,
                                const SubscriptionSnapshot& before, Origin origin,
                                const Json& extra) {
  if (before.state.is_null()) return;
  // The row is read again by id, so the call must come after the change, in a session that sees
  // it. Called too early, the two states are equal and nothing is written.
  const SubscriptionSnapshot now = snapshot_subscription(db, before.id);
  // An object in `extra` is enough for an entry even when the state is the same, as with a payment
  // that moves no date.
  if (now.state == before.state && !extra.is_object()) return;
  Json after = now.state;
  if (extra.is_object()) {
    // For a deleted subscription the state is null; with `extra` it becomes an object that holds
    // the extra members alone, and without it `after` stays null.
    if (after.is_null()) after = Json::object();
    // A member of `extra` replaces a state member of the same name.
    for (const auto& [key, value] : extra.items()) after[key] = value;
  }
  // Client and subject come from the earlier snapshot because a deleted row can no longer supply
  // them. The account is the present one: a move from account 3 to account 7 is filed under 7,
  // while a deletion keeps 3.
  record_activity(db, {.kind = std::string(kind),
                       .origin = origin,
                       .client_id = before.client_id,
                       .subscription_id = before.id,
                       .account_id = now.state.is_null() ? before.account_id : now.account_id,
                       .subject = before.subject,
                       .before = before.state,
                       .after = after});
}

void record_subscription_created(Session& db, int64_t subscription_id) {
  // Call after the insert; an id that finds no row writes nothing. The origin is left at its
  // default, Operator.
  const SubscriptionSnapshot now = snapshot_subscription(db, subscription_id);
  if (now.state.is_null()) return;
  record_activity(db, {.kind = activity::SUBSCRIPTION_CREATED,
                       .client_id = now.client_id,
                       .subscription_id = now.id,
                       .account_id = now.account_id,
                       .subject = now.subject,
                       .after = now.state});
}

// ---- Payments.

PaymentSnapshot snapshot_payment(Session& db, int64_t payment_id) {
  // The client is reached through the subscription. If that row is gone, client_id is empty and
  // the subject is "", but the payment's own columns are still read.
  PaymentSnapshot p;
  p.id = payment_id;
  auto st = db.query(
      "SELECT p.subscription_id AS subscription_id, p.amount AS amount, p.method AS method, "
      "p.paid_at AS paid_at, s.client_id AS client_id, c.name AS client_name, "
      "v.name AS service_name FROM payments p "
      "LEFT JOIN subscriptions s ON s.id = p.subscription_id "
      "LEFT JOIN clients c ON c.id = s.client_id "
      "LEFT JOIN services v ON v.id = s.service_id WHERE p.id = ?",
      payment_id);
  if (!st.executeStep()) return p;
  p.subscription_id = read_optional_int(st.getColumn("subscription_id"));
  p.client_id = read_optional_int(st.getColumn("client_id"));
  p.subject =
      subject_of(read_text(st.getColumn("client_name")), read_text(st.getColumn("service_name")));
  // The log table has no payment column, so the payment's id travels inside the state.
  p.state = Json{{"payment_id", payment_id},
                 {"amount", st.getColumn("amount").getDouble()},
                 {"method", read_text(st.getColumn("method"))},
                 {"paid_at", read_text(st.getColumn("paid_at"))}};
  return p;
}

void record_payment_recorded(Session& db, int64_t payment_id) {
  const PaymentSnapshot p = snapshot_payment(db, payment_id);
  if (p.state.is_null()) return;
  record_activity(db, {.kind = activity::PAYMENT_RECORDED,
                       .client_id = p.client_id,
                       .subscription_id = p.subscription_id,
                       .subject = p.subject,
                       .after = p.state});
}

void record_payment_deleted(Session& db, const PaymentSnapshot& before) {
  // The snapshot has to be taken before the row is deleted, since nothing is read here. A null
  // state means there was no such payment then.
  if (before.state.is_null()) return;
  record_activity(db, {.kind = activity::PAYMENT_DELETED,
                       .client_id = before.client_id,
                       .subscription_id = before.subscription_id,
                       .subject = before.subject,
                       .before = before.state});
}

// ---- Clients.

ClientSnapshot snapshot_client(Session& db, int64_t client_id) {
  ClientSnapshot c;
  c.id = client_id;
  {
    auto st = db.query("SELECT name, active FROM clients WHERE id = ?", client_id);
    if (!st.executeStep()) return c;
    c.found = true;
    c.name = read_text(st.getColumn("name"));
    // A NULL flag reads as inactive.
    c.active = !st.getColumn("active").isNull() && st.getColumn("active").getInt() != 0;
  }
  // The ids are collected first and the statement is closed before snapshot_subscription runs a
  // query of its own for each. Their order by id is also the order in which record_client_deleted
  // writes the entries.
  std::vector<int64_t> ids;
  {
    auto st = db.query(
        "SELECT id FROM subscriptions WHERE client_id = ? AND status = 'active' ORDER BY id",
        client_id);
    while (st.executeStep()) ids.push_back(st.getColumn(0).getInt64());
  }
  for (int64_t id : ids) c.active_subscriptions.push_back(snapshot_subscription(db, id));
  return c;
}

void record_client_deleted(Session& db, const ClientSnapshot& before) {
  if (!before.found) return;
  // Each subscription is read again here, so this must run after they were cancelled; one whose
  // state did not change gives no entry.
  for (const SubscriptionSnapshot& s : before.active_subscriptions)
    record_subscription_change(db, activity::CANCELLED, s);
  // The `after` state is fixed, not read. A client with 3 active subscriptions gets up to three
  // cancellation entries and then this one, with the count going from 3 to 0.
  record_activity(db, {.kind = activity::CLIENT_DELETED,
                       .client_id = before.id,
                       .subject = before.name,
                       .before = Json{{"active", before.active},
                                      {"active_subscriptions", before.active_subscriptions.size()}},
                       .after = Json{{"active", false}, {"active_subscriptions", 0}}});
}

// ---- Account logins.

AccountLogin read_account_login(Session& db, int64_t account_id) {
  // `found` tells a missing account from one whose fields are all empty; both callers that record
  // test it first.
  AccountLogin a;
  a.id = account_id;
  auto st = db.query(
      "SELECT a.alias AS alias, a.account_email AS email, a.access_url AS access_url, "
      "a.account_password AS password, a.access_token AS token, v.name AS service_name "
      "FROM service_accounts a LEFT JOIN services v ON v.id = a.service_id WHERE a.id = ?",
      account_id);
  if (!st.executeStep()) return a;
  a.found = true;
  a.subject = subject_of(read_text(st.getColumn("service_name")), read_text(st.getColumn("alias")));
  a.email = read_text(st.getColumn("email"));
  a.access_url = read_text(st.getColumn("access_url"));
  a.password = read_secret(st.getColumn("password"));
  a.token = read_secret(st.getColumn("token"));
  return a;
}

void record_login_change(Session& db, const AccountLogin& before,
                         std::optional<int64_t> messages_queued) {
  if (!before.found) return;
  // If the account has been deleted since, every field reads as empty here: each value that was
  // not empty counts as changed, and the subject falls back to the earlier one.
  const AccountLogin now = read_account_login(db, before.id);
  Json was = Json::object(), is = Json::object();
  if (now.email != before.email) {
    was["email"] = before.email;
    is["email"] = now.email;
  }
  // The secrets themselves never leave this function.
  if (now.password != before.password) is["password_changed"] = true;
  if (now.token != before.token) is["token_changed"] = true;
  if (now.access_url != before.access_url) is["access_url_changed"] = true;
  // This test comes before the message count is added, so a count alone never makes an entry.
  if (is.empty()) return;
  if (messages_queued) is["messages_queued"] = *messages_queued;
  // Only the e-mail has an old value to show. A new password with 2 messages queued gives a null
  // `before` and an `after` of password_changed true and messages_queued 2.
  record_activity(db, {.kind = activity::CREDENTIALS_CHANGED,
                       .account_id = before.id,
                       .subject = now.found ? now.subject : before.subject,
                       .before = was.empty() ? Json(nullptr) : was,
                       .after = is});
}

void record_account_deleted(Session& db, int64_t account_id) {
  const AccountLogin account = read_account_login(db, account_id);
  if (!account.found) return;
  // Subscriptions of every status are counted, not just active ones.
  const int64_t subscriptions =
      db.scalar_int("SELECT COUNT(*) FROM subscriptions WHERE account_id = ?", account_id)
          .value_or(0);
  const int64_t links =
      db.scalar_int("SELECT COUNT(*) FROM invite_links WHERE account_id = ?", account_id)
          .value_or(0);
  // What the account held, never its login.
  record_activity(db, {.kind = activity::ACCOUNT_DELETED,
                       .account_id = account_id,
                       .subject = account.subject,
                       .before = Json{{"subscriptions", subscriptions}, {"invite_links", links}}});
}

// ---- Settings.

SettingsWatch::SettingsWatch(Session& db, std::vector<WatchedSetting> settings)
    : settings_(std::move(settings)) {
  // The loop runs over the member because the parameter has been moved from. values_[i] belongs to
  // settings_[i], and record_changes relies on that order.
  values_.reserve(settings_.size());
  for (const WatchedSetting& s : settings_)
    values_.push_back(setting_get(db, s.key, s.default_value));
}

// The remembered values are not updated, so a second call would record the same changes again.
void SettingsWatch::record_changes(Session& db) const {
  for (size_t i = 0; i < settings_.size(); ++i) {
    const std::string& key = settings_[i].key;
    if (setting_get(db, key, settings_[i].default_value) == values_[i]) continue;
    record_activity(db, {.kind = activity::SETTING_CHANGED,
                         .subject = key,
                         .after = Json{{"setting", key}, {"changed", true}}});
  }
}

// ---- Reading and retention.

ActivityPage list_activity(Session& db, const ActivityQuery& q) {
  // The always-true condition lets each filter simply append its own AND.
  std::string where = " WHERE 1 = 1";
  // Values are bound by position: each filter must add its placeholder and its value together, in
  // the same order.
  std::vector<std::variant<std::string, int64_t>> args;
  if (q.client_id) {
    where += " AND l.client_id = ?";
    args.emplace_back(*q.client_id);
  }
  if (q.subscription_id) {
    where += " AND l.subscription_id = ?";
    args.emplace_back(*q.subscription_id);
  }
  if (q.kind) {
    where += " AND l.kind = ?";
    args.emplace_back(*q.kind);
  }
  if (q.from) {
    where += " AND l.created_at >= ?";
    args.emplace_back(format_db_timestamp(local_day_utc_bounds(*q.from).first));
  }
  if (q.to) {
    where += " AND l.created_at < ?";
    // The upper bound is exclusive and is the end of the last day, so `from` and `to` on the same
    // date select that whole local day.
    args.emplace_back(format_db_timestamp(local_day_utc_bounds(*q.to).second));
  }
  // Both the page and the total are prepared here, so they share the same filters and values.
  // SQLite numbers parameters from 1, and the visit picks the text or integer bind.
  const auto prepare = [&](const std::string& sql) {
    SQLite::Statement st(db.db(), sql);
    int i = 1;
    for (const auto& a : args) std::visit([&](const auto& v) { st.bind(i++, v); }, a);
    return st;
  };
  ActivityPage page;
  {
    // The direction applies to both sort keys. By default the order is created_at DESC, id DESC,
    // which keeps entries of the same instant in a fixed order across pages; limit 100 with offset
    // 200 gives rows 201 to 300.
    const char* dir = q.oldest_first ? "" : " DESC";
    auto st = prepare(fmt::format(
        "SELECT l.id AS id, l.created_at AS created_at, l.local_at AS local_at, l.kind AS kind, "
        "l.origin AS origin, l.client_id AS client_id, l.subscription_id AS subscription_id, "
        "l.account_id AS account_id, c.name AS client_name, l.subject AS subject, "
        "l.before_state AS before_state, l.after_state AS after_state "
        "FROM activity_log l LEFT JOIN clients c ON c.id = l.client_id{0} "
        "ORDER BY l.created_at{1}, l.id{1} LIMIT {2} OFFSET {3}",
        where, dir, q.limit, q.offset));
    // Column positions are looked up once, before the loop, instead of by name for every row.
    const auto at = [&](const char* name) { return st.getColumnIndex(name); };
    const int id = at("id"), created_at = at("created_at"), local_at = at("local_at"),
              kind = at("kind"), origin = at("origin"), client_id = at("client_id"),
              subscription_id = at("subscription_id"), account_id = at("account_id"),
              client_name = at("client_name"), subject = at("subject"),
              before_state = at("before_state"), after_state = at("after_state");
    while (st.executeStep()) {
      ActivityRow r;
      r.id = st.getColumn(id).getInt64();
      r.created_at = read_text(st.getColumn(created_at));
      r.local_at = read_text(st.getColumn(local_at));
      r.kind = read_text(st.getColumn(kind));
      r.origin = read_text(st.getColumn(origin));
      r.client_id = read_optional_int(st.getColumn(client_id));
      r.subscription_id = read_optional_int(st.getColumn(subscription_id));
      r.account_id = read_optional_int(st.getColumn(account_id));
      // This comes from the clients table as it is today, while the subject keeps the text written
      // at the time, so after a rename the two differ.
      r.client_name = read_text(st.getColumn(client_name));
      r.subject = read_text(st.getColumn(subject));
      r.before = parse_state(st.getColumn(before_state));
      r.after = parse_state(st.getColumn(after_state));
      page.rows.push_back(std::move(r));
    }
  }
  // The count has no join with clients, so filters may name columns of `l` only; one on `c` would
  // work for the page and fail here.
  auto count = prepare("SELECT COUNT(*) FROM activity_log l" + where);
  // COUNT yields one row even when nothing matches, so the step's result needs no check.
  count.executeStep();
  page.total = count.getColumn(0).getInt64();
  return page;
}

int64_t activity_retention_days(Session& db) {
  // A setting of 10 gives 30, one of 5000 gives 3650, and an unset one gives 730.
  return std::clamp(
      setting_get_int(db, ACTIVITY_RETENTION_SETTING, DEFAULT_ACTIVITY_RETENTION_DAYS),
      MIN_ACTIVITY_RETENTION_DAYS, MAX_ACTIVITY_RETENTION_DAYS);
}

int prune_activity(Session& db, int64_t retention_days) {
  // The cutoff counts back from the present instant, not from a local midnight: with 30 days, an
  // entry 31 days old goes and one 29 days old stays. The bounds are applied by
  // activity_retention_days, not here.
  const Timestamp cutoff = utcnow() - std::chrono::days{retention_days};
  return db.exec("DELETE FROM activity_log WHERE created_at < ?", format_db_timestamp(cutoff));
}

}  // namespace kv::store
