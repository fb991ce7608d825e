#include "customers/accounts.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <tuple>
#include <unordered_map>

#include "core/money.h"
#include "core/text.h"
#include "core/unicode.h"
#include "customers/services.h"
#include "http/errors.h"
#include "phone/client_match.h"
#include "store/activity_log.h"
#include "store/column_codec.h"

// Implementation notes.
// load_accounts runs two queries whatever the number of accounts: the accounts
// joined with their service and with the invite-link counts grouped per
// account, then every active subscription of the selected accounts joined with
// its client (walked through the account index), attached by account id and
// sorted by end date in memory. The encrypted credentials are read as stored,
// their keys derived in one parallel batch, and only then decoded, so a cold
// list costs one round of key derivations instead of one per value.
//
// Stored dates are read leniently (a date column written as a timestamp by an
// older program still gives its day); the renewal filter compares the date
// part as text, which orders like the dates themselves.
//
// A delete takes the account's invite links along and clears the references
// of its subscriptions and notifications inside one savepoint. A notification
// keeps its text (it is the record of what the client was told, and may still
// be waiting to go out); only its pointer to the account goes. Refusing the
// delete while notifications name the account would leave the operator no way
// but deleting those clients' subscriptions, with their payments, first.
//
// The account's own columns, in the list's SELECT and row reader as in INSERT,
// UPDATE and the body's rules, are those of account_fields(), in its order.
// Beside them the list joins the service and the invite-link counts, and
// decrypts the credentials of all the accounts it read in one batch.

namespace kv::customers {

namespace {

using http::HttpError;

// The account's own columns, with its service and its invite-link counts.
const std::string& account_select_sql() {
  static const std::string sql =
      "SELECT a.id AS id, " + record_select(account_fields(), "a") +
      ", a.created_at AS created_at, s.id AS service_row_id, s.name AS service_name, "
      "s.icon AS service_icon, s.color AS service_color, "
      "COALESCE(l.available, 0) AS invite_links_available, "
      "COALESCE(l.used, 0) AS invite_links_used "
      "FROM service_accounts a "
      "LEFT JOIN services s ON s.id = a.service_id "
      "LEFT JOIN (SELECT account_id, SUM(status = 'available') AS available, "
      "SUM(status = 'used') AS used FROM invite_links GROUP BY account_id) l "
      "ON l.account_id = a.id";
  return sql;
}

// The left join keeps a subscription whose client row is gone; its client columns are then NULL.
// The text ends inside its WHERE, so a further condition has to be appended with AND. Leaving out
// NULL account ids means that each row read names an account to look up.
constexpr const char* SEAT_COLUMNS = R"(
  SELECT sub.account_id AS account_id, sub.id AS subscription_id, c.name AS client_name,
         c.whatsapp AS client_whatsapp, c.telegram AS client_telegram,
         sub.profile_name AS profile_name, sub.profile_pin AS profile_pin, sub.price AS price,
         sub.end_date AS end_date, sub.status AS status
  FROM subscriptions sub
  LEFT JOIN clients c ON c.id = sub.client_id
  WHERE sub.status = 'active' AND sub.account_id IS NOT NULL)";

// The condition on `a` that a selection puts on the accounts, with its one
// optional parameter.
std::string selection_condition(const AccountSelection& sel) {
  if (sel.scope == AccountScope::All)
    return sel.ids_json ? "a.id IN (SELECT value FROM json_each(?))" : "1";
  std::string cond = "a.renewal_date IS NOT NULL AND a.renewal_date <> ''";
  if (sel.renewal_until) cond += " AND substr(a.renewal_date, 1, 10) <= ?";
  return cond;
}

void bind_selection(SQLite::Statement& st, const AccountSelection& sel) {
  if (sel.scope == AccountScope::WithRenewalDate && sel.renewal_until)
    st.bind(1, format_date(*sel.renewal_until));
  if (sel.scope == AccountScope::All && sel.ids_json) st.bind(1, *sel.ids_json);
}

// Selecting the constant 1 gives a value only if the row exists, so the test does not depend on
// what the account's columns hold.
void require_account(store::Session& db, int64_t account_id) {
  if (!db.scalar_int("SELECT 1 FROM service_accounts WHERE id = ?", account_id))
    throw HttpError(404, "Cuenta no encontrada");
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
void read_renewal_date(const http::Json* value, const http::Json& loc, AccountInput& out,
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

const std::string& insert_account_sql() {
  static const std::string sql =
      "INSERT INTO service_accounts (" + record_columns(account_fields()) +
      ", invite_link, created_at) VALUES (" + record_placeholders(account_fields()) + ", ?, ?)";
  return sql;
}

const std::string& update_account_sql() {
  static const std::string sql = "UPDATE service_accounts SET " +
                                 record_columns(account_fields(), "", " = ?") + " WHERE id = ?";
  return sql;
}

}  // namespace

std::span<const AccountField> account_fields() {
  using A = AccountInput;
  static const AccountField FIELDS[] = {
      // Answered with the service it names, which older data may lack.
      {.column = "service_id",
       .member = &A::service_id,
       .rule = http::IntRule{.required = true, .gt = 0},
       .answer = FieldAnswer::ByRecordWriter},
      {.column = "alias", .member = &A::alias, .rule = http::required_trimmed(120)},
      {.column = "account_email", .member = &A::account_email, .rule = http::trimmed(200)},
      {.column = "account_password",
       .member = &A::account_password,
       .rule = http::trimmed(200),
       .encrypted = true},
      {.column = "access_url", .member = &A::access_url, .rule = http::trimmed(500)},
      {.column = "access_token",
       .member = &A::access_token,
       .rule = http::trimmed(1000),
       .encrypted = true},
      {.column = "max_slots",
       .member = &A::max_slots,
       .rule = http::IntRule{.default_value = DEFAULT_MAX_SLOTS, .ge = 1, .le = 99},
       .stored_default = DEFAULT_MAX_SLOTS},
      {.column = "model",
       .member = &A::model,
       .rule = one_of(ACCOUNT_MODELS, DEFAULT_ACCOUNT_MODEL,
                      "model debe ser uno de ('perfiles', 'credenciales', 'enlace')"),
       .stored_default = DEFAULT_ACCOUNT_MODEL},
      // The cost per cycle, answered as "cost_raw": the answer's
      // "monthly_cost" is its monthly equivalent.
      {.column = "monthly_cost",
       .member = &A::monthly_cost,
       .rule = http::NumberRule{.ge = 0.0},
       .answer = FieldAnswer::ByRecordWriter},
      {.column = "cost_cycle",
       .member = &A::cost_cycle,
       .rule =
           one_of(COST_CYCLE_NAMES, DEFAULT_COST_CYCLE,
                  "cost_cycle debe ser uno de ['annual', 'monthly', 'quarterly', 'semiannual']"),
       .stored_default = DEFAULT_COST_CYCLE},
      {.column = "renewal_date", .member = &A::renewal_date, .read_body = read_renewal_date},
      {.column = "notes", .member = &A::notes, .rule = http::trimmed(4000)},
  };
  return FIELDS;
}

int64_t create_account(store::Session& db, const AccountInput& in) {
  require_service(db, in.service_id);
  db.exec_bound(insert_account_sql(), [&](SQLite::Statement& st) {
    const int next = bind_record(st, 1, account_fields(), in);
    store::Session::bind_param(st, next, store::Secret{""});
    store::Session::bind_param(st, next + 1, format_db_timestamp(utcnow()));
  });
  return db.last_insert_id();
}

void change_account(store::Session& db, int64_t account_id, const AccountInput& in) {
  require_account(db, account_id);
  require_service(db, in.service_id);
  const int64_t active = account_active_slots(db, account_id);
  if (in.max_slots < active)
    throw HttpError(400, fmt::format("No puedes reducir slots a {}: la cuenta tiene {} cliente(s) "
                                     "activo(s)",
                                     in.max_slots, active));
  const store::AccountLogin before = store::read_account_login(db, account_id);
  db.exec_bound(update_account_sql(), [&](SQLite::Statement& st) {
    const int next = bind_record(st, 1, account_fields(), in);
    store::Session::bind_param(st, next, account_id);
  });
  store::record_login_change(db, before);
}

void remove_account(store::Session& db, int64_t account_id) {
  require_account(db, account_id);
  if (const int64_t active = account_active_slots(db, account_id); active > 0)
    throw HttpError(400, fmt::format("No se puede eliminar: hay {} cliente(s) activo(s) en esta "
                                     "cuenta. Expulsa o cancela sus suscripciones primero.",
                                     active));
  db.savepoint([&] {
    store::record_account_deleted(db, account_id);
    db.exec("DELETE FROM invite_links WHERE account_id = ?", account_id);
    db.exec("UPDATE subscriptions SET account_id = NULL WHERE account_id = ?", account_id);
    db.exec("UPDATE notification_logs SET account_id = NULL WHERE account_id = ?", account_id);
    db.exec("DELETE FROM service_accounts WHERE id = ?", account_id);
  });
}

// For example, 120 with "annual" gives 10 and 30 with "quarterly" gives 10. A name outside the
// table, such as "weekly", falls through the loop and returns the amount unchanged. The amount is
// a double, so dividing by the int months keeps the fraction.
double monthly_equivalent_cost(std::optional<double> monthly_cost,
                               std::optional<std::string_view> cost_cycle) {
  const double amount = monthly_cost.value_or(0.0);
  const std::string_view cycle =
      cost_cycle && !cost_cycle->empty() ? *cost_cycle : DEFAULT_COST_CYCLE;
  for (const CostCycle& c : COST_CYCLE_MONTHS)
    if (c.name == cycle) return amount / c.months;
  return amount;
}

// The excluded id is bound twice. When it is NULL the first test is true and every active row
// counts; without that test, "id <> NULL" would itself be NULL and the count would drop to 0. When
// it is 7, only row 7 is left out.
int64_t account_active_slots(store::Session& db, std::optional<int64_t> account_id,
                             std::optional<int64_t> exclude_subscription_id) {
  if (!account_id || *account_id == 0) return 0;
  return db
      .scalar_int(
          "SELECT COUNT(*) FROM subscriptions WHERE account_id = ? AND status = 'active' "
          "AND (? IS NULL OR id <> ?)",
          *account_id, exclude_subscription_id, exclude_subscription_id)
      .value_or(0);
}

void ensure_account_capacity(store::Session& db, std::optional<int64_t> account_id,
                             std::optional<int64_t> exclude_subscription_id) {
  if (!account_id || *account_id == 0) return;
  auto st = db.query("SELECT alias, max_slots FROM service_accounts WHERE id = ?", *account_id);
  if (!st.executeStep()) throw HttpError(404, "Cuenta no encontrada");
  const std::string alias = store::read_text(st.getColumn("alias"));
  // A NULL limit reads as the default of 4, the same value load_accounts shows for such an
  // account.
  const int64_t max_slots =
      store::read_optional_int(st.getColumn("max_slots")).value_or(DEFAULT_MAX_SLOTS);
  // The question is whether one more fits, hence >=: with a limit of 4, 3 active seats pass and 4
  // are refused. Saving again one of those 4 with its own id excluded counts 3 and passes.
  if (account_active_slots(db, account_id, exclude_subscription_id) >= max_slots)
    throw HttpError(
        400, fmt::format("La cuenta '{}' ya alcanzó su máximo de {} slots", alias, max_slots));
}

std::vector<LoadedAccount> load_accounts(store::Session& db, const AccountSelection& sel) {
  const std::string cond = selection_condition(sel);
  const char* order = sel.scope == AccountScope::All ? "a.alias, a.id" : "a.renewal_date, a.id";

  std::vector<LoadedAccount> accounts;
  std::unordered_map<int64_t, size_t> index;
  {
    auto st = db.query(fmt::format("{} WHERE {} ORDER BY {}", account_select_sql(), cond, order));
    bind_selection(st, sel);
    const std::vector<int> fields = record_positions(st, account_fields());
    const StoredSecrets secrets = sel.credentials == AccountCredentials::Decrypt
                                      ? StoredSecrets::AsStored
                                      : StoredSecrets::Omit;
    while (st.executeStep()) {
      LoadedAccount a;
      read_record(st, fields, account_fields(), static_cast<AccountInput&>(a), secrets);
      // A renewal text that is no date cannot be placed in a dated list.
      if (sel.scope == AccountScope::WithRenewalDate && !a.renewal_date) continue;
      a.id = st.getColumn("id").getInt64();
      a.service_ref = store::read_optional_int(st.getColumn("service_id"));
      const bool has_service = !st.getColumn("service_row_id").isNull();
      a.service_name = store::read_text(st.getColumn("service_name"));
      a.service_icon = has_service
                           ? store::read_text_or(st.getColumn("service_icon"), DEFAULT_SERVICE_ICON)
                           : std::string(DEFAULT_SERVICE_ICON);
      a.service_color =
          has_service ? store::read_text_or(st.getColumn("service_color"), DEFAULT_SERVICE_COLOR)
                      : std::string(DEFAULT_SERVICE_COLOR);
      a.created_at = store::read_text(st.getColumn("created_at"));
      a.invite_links_available = st.getColumn("invite_links_available").getInt64();
      a.invite_links_used = st.getColumn("invite_links_used").getInt64();
      index.emplace(a.id, accounts.size());
      accounts.push_back(std::move(a));
    }
  }
  if (sel.credentials == AccountCredentials::Decrypt)
    decode_record_secrets(std::span<LoadedAccount>(accounts), account_fields());

  std::string seat_sql = SEAT_COLUMNS;
  if (sel.scope != AccountScope::All || sel.ids_json)
    seat_sql +=
        fmt::format(" AND sub.account_id IN (SELECT a.id FROM service_accounts a WHERE {})", cond);
  auto st = db.query(seat_sql);
  bind_selection(st, sel);
  const int account_id = st.getColumnIndex("account_id");
  const int subscription_id = st.getColumnIndex("subscription_id");
  const int client_name = st.getColumnIndex("client_name");
  const int client_whatsapp = st.getColumnIndex("client_whatsapp");
  const int client_telegram = st.getColumnIndex("client_telegram");
  const int profile_name = st.getColumnIndex("profile_name");
  const int profile_pin = st.getColumnIndex("profile_pin");
  const int price = st.getColumnIndex("price");
  const int end_date = st.getColumnIndex("end_date");
  const int status = st.getColumnIndex("status");
  while (st.executeStep()) {
    auto it = index.find(st.getColumn(account_id).getInt64());
    if (it == index.end()) continue;
    AccountSeat seat;
    seat.subscription_id = st.getColumn(subscription_id).getInt64();
    seat.client_name = store::read_text(st.getColumn(client_name));
    seat.client_whatsapp = store::read_text(st.getColumn(client_whatsapp));
    seat.client_telegram = store::read_text(st.getColumn(client_telegram));
    seat.profile_name = store::read_text(st.getColumn(profile_name));
    seat.profile_pin = store::read_text(st.getColumn(profile_pin));
    if (!st.getColumn(price).isNull()) seat.price = st.getColumn(price).getDouble();
    seat.end_date = store::read_text(st.getColumn(end_date));
    seat.end = read_stored_date(seat.end_date);
    seat.status = store::read_text(st.getColumn(status));
    accounts[it->second].active_seats.push_back(std::move(seat));
  }
  for (LoadedAccount& a : accounts)
    std::sort(a.active_seats.begin(), a.active_seats.end(),
              [](const AccountSeat& x, const AccountSeat& y) {
                return std::tie(x.end_date, x.subscription_id) <
                       std::tie(y.end_date, y.subscription_id);
              });
  return accounts;
}

AccountPage load_account_page(store::Session& db, const AccountListQuery& query) {
  std::string where = " WHERE 1 = 1";
  std::vector<std::string> args;
  if (query.q)
    if (const std::string text = fold_for_match(trim(*query.q)); !text.empty()) {
      where += " AND (" + phone::folded_column_match("a.alias") + " OR " +
               phone::folded_column_match("a.account_email") + " OR " +
               phone::service_name_match("a.service_id") + ")";
      args = {text, text, text};
    }
  std::string order = "a.alias, a.id";
  if (query.sort) {
    const char* dir = query.sort->descending ? " DESC" : "";
    const std::string& c = query.sort->column;
    const std::string first = c == "service_name" ? "v.name COLLATE NOCASE" : "a." + c;
    order = fmt::format("{1}{0}, a.alias{0}, a.id{0}", dir, first);
  }
  const auto prepare = [&](const std::string& sql) {
    SQLite::Statement st(db.db(), sql);
    for (size_t i = 0; i < args.size(); ++i) st.bind(int(i + 1), args[i]);
    return st;
  };
  constexpr const char* FROM =
      " FROM service_accounts a LEFT JOIN services v ON v.id = a.service_id";
  std::vector<int64_t> ids;
  {
    auto st = prepare(std::string("SELECT a.id AS id") + FROM + where + " ORDER BY " + order +
                      http::page_sql(query.page));
    while (st.executeStep()) ids.push_back(st.getColumn(0).getInt64());
  }
  AccountPage page;
  {
    auto count = prepare(std::string("SELECT COUNT(*)") + FROM + where);
    count.executeStep();
    page.total = count.getColumn(0).getInt64();
  }
  AccountSelection sel;
  sel.credentials = AccountCredentials::Decrypt;
  nlohmann::json ids_json = ids;
  sel.ids_json = ids_json.dump();
  std::vector<LoadedAccount> loaded = load_accounts(db, sel);
  std::unordered_map<int64_t, size_t> at;
  for (size_t i = 0; i < ids.size(); ++i) at.emplace(ids[i], i);
  std::sort(loaded.begin(), loaded.end(), [&](const LoadedAccount& x, const LoadedAccount& y) {
    return at.at(x.id) < at.at(y.id);
  });
  page.rows = std::move(loaded);
  return page;
}

AccountFigures account_figures(const LoadedAccount& account) {
  AccountFigures f;
  double revenue = 0;
  for (const AccountSeat& seat : account.active_seats) revenue += seat.price.value_or(0.0);
  f.monthly_cost = round_money(monthly_equivalent_cost(account.monthly_cost, account.cost_cycle));
  f.monthly_revenue = round_money(revenue);
  f.margin = round_money(f.monthly_revenue - f.monthly_cost);
  f.used_slots = int64_t(account.active_seats.size());
  return f;
}

// Negative once the day has passed: from 30 May to 2 June gives 3, the other way round -3.
int64_t days_between(Date today, Date day) { return (day - today).count(); }

// A NULL column read as empty text fails the length check and gives nullopt. A longer text needs a
// space or "T" after the tenth character: "2024-05-31T08:00" gives 31 May, "2024-05-311" gives
// nullopt. The length checks come first, so the index and the cut stay within the text.
std::optional<Date> read_stored_date(std::string_view stored) {
  if (stored.size() < 10) return std::nullopt;
  if (stored.size() > 10 && stored[10] != ' ' && stored[10] != 'T') return std::nullopt;
  return parse_date(stored.substr(0, 10));
}

}  // namespace kv::customers
