#include "customers/accounts.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "core/money.h"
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

namespace kv::customers {

namespace {

constexpr const char* ACCOUNT_COLUMNS = R"(
  SELECT a.id, a.service_id, s.id, s.name, s.icon, s.color, a.alias, a.account_email,
         a.account_password, a.access_url, a.access_token, a.max_slots, a.model,
         a.monthly_cost, a.cost_cycle, a.renewal_date, a.notes, a.created_at,
         COALESCE(l.available, 0), COALESCE(l.used, 0)
  FROM service_accounts a
  LEFT JOIN services s ON s.id = a.service_id
  LEFT JOIN (SELECT account_id, SUM(status = 'available') AS available,
                    SUM(status = 'used') AS used
             FROM invite_links GROUP BY account_id) l ON l.account_id = a.id)";

constexpr const char* SEAT_COLUMNS = R"(
  SELECT sub.account_id, sub.id, c.name, c.whatsapp, c.telegram, sub.profile_name,
         sub.profile_pin, sub.price, sub.end_date, sub.status
  FROM subscriptions sub
  LEFT JOIN clients c ON c.id = sub.client_id
  WHERE sub.status = 'active' AND sub.account_id IS NOT NULL)";

// The condition on `a` that a selection puts on the accounts, with its one
// optional parameter.
std::string selection_condition(const AccountSelection& sel) {
  if (sel.scope == AccountScope::All) return "1";
  std::string cond = "a.renewal_date IS NOT NULL AND a.renewal_date <> ''";
  if (sel.renewal_until) cond += " AND substr(a.renewal_date, 1, 10) <= ?";
  return cond;
}

void bind_selection(SQLite::Statement& st, const AccountSelection& sel) {
  if (sel.scope == AccountScope::WithRenewalDate && sel.renewal_until)
    st.bind(1, format_date(*sel.renewal_until));
}

std::string text_or(const SQLite::Column& c, std::string_view fallback) {
  std::string v = store::read_text(c);
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace

double monthly_equivalent_cost(std::optional<double> monthly_cost,
                               std::optional<std::string_view> cost_cycle) {
  const double amount = monthly_cost.value_or(0.0);
  const std::string_view cycle =
      cost_cycle && !cost_cycle->empty() ? *cost_cycle : DEFAULT_COST_CYCLE;
  for (const CostCycle& c : COST_CYCLE_MONTHS)
    if (c.name == cycle) return amount / c.months;
  return amount;
}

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
  if (!st.executeStep()) throw http::HttpError(404, "Cuenta no encontrada");
  const std::string alias = store::read_text(st.getColumn(0));
  const int64_t max_slots = store::read_optional_int(st.getColumn(1)).value_or(DEFAULT_MAX_SLOTS);
  if (account_active_slots(db, account_id, exclude_subscription_id) >= max_slots)
    throw http::HttpError(
        400, fmt::format("La cuenta '{}' ya alcanzó su máximo de {} slots", alias, max_slots));
}

std::vector<LoadedAccount> load_accounts(store::Session& db, const AccountSelection& sel) {
  const std::string cond = selection_condition(sel);
  const char* order = sel.scope == AccountScope::All ? "a.alias, a.id" : "a.renewal_date, a.id";

  std::vector<LoadedAccount> accounts;
  std::vector<std::string> stored_secrets;  // password and token of each account, in turn
  std::unordered_map<int64_t, size_t> index;
  {
    auto st = db.query(fmt::format("{} WHERE {} ORDER BY {}", ACCOUNT_COLUMNS, cond, order));
    bind_selection(st, sel);
    while (st.executeStep()) {
      LoadedAccount a;
      a.id = st.getColumn(0).getInt64();
      a.service_id = store::read_optional_int(st.getColumn(1));
      const bool has_service = !st.getColumn(2).isNull();
      a.service_name = store::read_text(st.getColumn(3));
      a.service_icon = has_service ? text_or(st.getColumn(4), DEFAULT_SERVICE_ICON)
                                   : std::string(DEFAULT_SERVICE_ICON);
      a.service_color = has_service ? text_or(st.getColumn(5), DEFAULT_SERVICE_COLOR)
                                    : std::string(DEFAULT_SERVICE_COLOR);
      a.alias = store::read_text(st.getColumn(6));
      a.account_email = store::read_text(st.getColumn(7));
      a.renewal_date = read_stored_date(store::read_text(st.getColumn(15)));
      // A renewal text that is no date cannot be placed in a dated list. The
      // skip comes before the credentials are queued, so that the queue stays
      // aligned with the accounts kept.
      if (sel.scope == AccountScope::WithRenewalDate && !a.renewal_date) continue;
      if (sel.credentials == AccountCredentials::Decrypt) {
        stored_secrets.push_back(store::read_text(st.getColumn(8)));
        stored_secrets.push_back(store::read_text(st.getColumn(10)));
      }
      a.access_url = store::read_text(st.getColumn(9));
      a.max_slots = store::read_optional_int(st.getColumn(11)).value_or(DEFAULT_MAX_SLOTS);
      a.model = text_or(st.getColumn(12), DEFAULT_ACCOUNT_MODEL);
      if (!st.getColumn(13).isNull()) a.cost_raw = st.getColumn(13).getDouble();
      a.cost_cycle = text_or(st.getColumn(14), DEFAULT_COST_CYCLE);
      a.notes = store::read_text(st.getColumn(16));
      a.created_at = store::read_text(st.getColumn(17));
      a.invite_links_available = st.getColumn(18).getInt64();
      a.invite_links_used = st.getColumn(19).getInt64();
      index.emplace(a.id, accounts.size());
      accounts.push_back(std::move(a));
    }
  }

  if (sel.credentials == AccountCredentials::Decrypt) {
    store::prefetch_column_keys(stored_secrets);
    size_t k = 0;
    for (LoadedAccount& a : accounts) {
      a.account_password = store::decode_column(stored_secrets[k++]);
      a.access_token = store::decode_column(stored_secrets[k++]);
    }
  }

  std::string seat_sql = SEAT_COLUMNS;
  if (sel.scope != AccountScope::All)
    seat_sql +=
        fmt::format(" AND sub.account_id IN (SELECT a.id FROM service_accounts a WHERE {})", cond);
  auto st = db.query(seat_sql);
  bind_selection(st, sel);
  while (st.executeStep()) {
    auto it = index.find(st.getColumn(0).getInt64());
    if (it == index.end()) continue;
    AccountSeat seat;
    seat.subscription_id = st.getColumn(1).getInt64();
    seat.client_name = store::read_text(st.getColumn(2));
    seat.client_whatsapp = store::read_text(st.getColumn(3));
    seat.client_telegram = store::read_text(st.getColumn(4));
    seat.profile_name = store::read_text(st.getColumn(5));
    seat.profile_pin = store::read_text(st.getColumn(6));
    if (!st.getColumn(7).isNull()) seat.price = st.getColumn(7).getDouble();
    seat.end_date = store::read_text(st.getColumn(8));
    seat.end = read_stored_date(seat.end_date);
    seat.status = store::read_text(st.getColumn(9));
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

AccountFigures account_figures(const LoadedAccount& account) {
  AccountFigures f;
  double revenue = 0;
  for (const AccountSeat& seat : account.active_seats) revenue += seat.price.value_or(0.0);
  f.monthly_cost = round_money(monthly_equivalent_cost(account.cost_raw, account.cost_cycle));
  f.monthly_revenue = round_money(revenue);
  f.margin = round_money(f.monthly_revenue - f.monthly_cost);
  f.used_slots = int64_t(account.active_seats.size());
  return f;
}

http::Json renewal_entry(const LoadedAccount& account, Date today) {
  const AccountFigures f = account_figures(account);
  http::Json row;
  row["id"] = account.id;
  row["alias"] = account.alias;
  row["service_name"] = account.service_name;
  row["service_icon"] = account.service_icon;
  row["service_color"] = account.service_color;
  if (account.renewal_date) {
    row["renewal_date"] = format_date(*account.renewal_date);
    row["days_left"] = days_between(today, *account.renewal_date);
  } else {
    row["renewal_date"] = nullptr;
    row["days_left"] = nullptr;
  }
  row["monthly_cost"] = f.monthly_cost;
  row["cost_cycle"] = account.cost_cycle;
  row["monthly_revenue"] = f.monthly_revenue;
  row["margin"] = f.margin;
  row["used_slots"] = f.used_slots;
  row["max_slots"] = account.max_slots;
  return row;
}

int64_t days_between(Date today, Date day) { return (day - today).count(); }

std::optional<Date> read_stored_date(std::string_view stored) {
  if (stored.size() < 10) return std::nullopt;
  if (stored.size() > 10 && stored[10] != ' ' && stored[10] != 'T') return std::nullopt;
  return parse_date(stored.substr(0, 10));
}

}  // namespace kv::customers
