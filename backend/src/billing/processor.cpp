// Implementation notes.
// Exclusivity: the link changes to "paid" by one conditional UPDATE (only a
// row not yet paid changes) as the first write of the unit; a caller whose
// UPDATE changed nothing lost the race and returns false without writing
// anything else. Writing sessions take the write lock at their first
// statement, so the winner's commit is complete before the loser's UPDATE
// reads the row. A link that the gateway had reported "cancelled" or
// "expired" can still be paid: the client may pay the same preference again
// after a rejected attempt, and that money must be recorded.

#include "billing/processor.h"

#include <fmt/format.h>

#include <cmath>

#include "core/clock.h"
#include "core/logging.h"
#include "customers/accounts.h"

namespace kv::billing {

namespace {

constexpr NamedLogger LOG{"main"};

// The aliases are the names read_link looks columns up by, so a column is added or renamed in both
// places. The text stops after the table name for callers to append their WHERE.
constexpr const char* LINK_COLUMNS =
    "SELECT id AS id, subscription_id AS subscription_id, gateway AS gateway, amount AS amount, "
    "currency AS currency, link_url AS link_url, status AS status, external_id AS external_id, "
    "created_at AS created_at, paid_at AS paid_at FROM payment_links";

// One row of a LINK_COLUMNS query.
PaymentLinkRow read_link(const SQLite::Statement& st) {
  using store::read_text;
  PaymentLinkRow l;
  l.id = st.getColumn("id").getInt64();
  l.subscription_id = st.getColumn("subscription_id").getInt64();
  l.gateway = read_text(st.getColumn("gateway"));
  l.amount = st.getColumn("amount").getDouble();
  l.currency = read_text(st.getColumn("currency"));
  l.link_url = read_text(st.getColumn("link_url"));
  l.status = read_text(st.getColumn("status"));
  l.external_id = read_text(st.getColumn("external_id"));
  l.created_at = read_text(st.getColumn("created_at"));
  // NULL stays nullopt here, which keeps an unpaid link distinct from an empty text.
  l.paid_at = store::read_optional_text(st.getColumn("paid_at"));
  return l;
}

std::vector<PaymentLinkRow> read_links(SQLite::Statement& st) {
  std::vector<PaymentLinkRow> out;
  while (st.executeStep()) out.push_back(read_link(st));
  return out;
}

// Accepts a JSON number, or text that strtod consumes to its end apart from trailing blanks: "
// 12.50 " gives 12.5, while "12 USD" gives nullopt.
std::optional<double> usable_amount(const nlohmann::ordered_json& v) {
  double d;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    char* end = nullptr;
    d = std::strtod(s.c_str(), &end);
    // strtod leaves end at the start when it converts nothing, as with "abc"; without this test,
    // blank text would pass as 0.
    if (s.empty() || end == s.c_str()) return std::nullopt;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
    if (*end != '\0') return std::nullopt;
  } else {
    return std::nullopt;
  }
  // NaN, which strtod can produce from "nan", compares false with everything, so d < 0 alone would
  // let it through. Zero is usable.
  if (std::isnan(d) || d < 0) return std::nullopt;
  return d;
}

// The part of a subscription a renewal depends on; account_id is empty when the column is NULL.
struct SubscriptionState {
  std::optional<int64_t> account_id;
  std::string end_date;
  std::string status;
};

std::optional<SubscriptionState> load_subscription(store::Session& db, int64_t id) {
  auto st = db.query(
      "SELECT account_id AS account_id, end_date AS end_date, status AS status "
      "FROM subscriptions WHERE id = ?",
      id);
  if (!st.executeStep()) return std::nullopt;
  return SubscriptionState{store::read_optional_int(st.getColumn("account_id")),
                           store::read_text(st.getColumn("end_date")),
                           store::read_text(st.getColumn("status"))};
}

// Whether an expelled subscription may take a seat again on its account.
bool may_reactivate(store::Session& db, int64_t subscription_id,
                    std::optional<int64_t> account_id) {
  // Without an account there is no seat limit to respect.
  if (!account_id) return true;
  // COALESCE replaces a NULL limit with the default, so a stored account always yields a number to
  // compare with.
  const auto max_slots =
      db.scalar_int("SELECT COALESCE(max_slots, ?) FROM service_accounts WHERE id = ?",
                    customers::DEFAULT_MAX_SLOTS, *account_id);
  if (!max_slots) return true;
  // The comparison is strict: with a limit of 5, a count of 4 leaves room and a count of 5 does
  // not.
  return customers::account_active_slots(db, account_id, subscription_id) < *max_slots;
}

// Steps after the link won the change to "paid"; returns the new end date,
// or nullopt when the subscription no longer exists.
std::optional<std::string> apply_payment(store::Session& db, const PaymentLinkRow& link,
                                         double amount, const std::string& method_label,
                                         const std::string& now) {
  const auto sub = load_subscription(db, link.subscription_id);
  // No payment row is written in this case, but the caller still commits the link as paid.
  if (!sub) {
    LOG->warn("mark_paid: PaymentLink {} sin suscripción asociada", link.id);
    return std::nullopt;
  }
  // Inserted before the seat check, so the money is recorded even when the account turns out to be
  // full.
  db.exec(
      "INSERT INTO payments (subscription_id, amount, method, notes, paid_at) "
      "VALUES (?, ?, ?, ?, ?)",
      link.subscription_id, amount, method_label,
      fmt::format("PaymentLink #{} ({})", link.id, link.gateway), now);

  const Date today = local_today();
  const auto end = customers::read_stored_date(sub->end_date);
  // Days still left are kept: on 2024-03-10, an end of 2024-03-20 becomes 2024-04-19. A past or
  // unreadable end counts from today instead, giving 2024-04-09.
  const Date base = end && *end >= today ? *end : today;
  const std::string new_end = format_date(base + std::chrono::days{SUBS_RENEWAL_DAYS});
  std::string status = sub->status;
  // Only an expelled subscription can change status here; any other status is written back as it
  // was read. The end date moves in either case.
  if (status == "expelled") {
    // The warning may dereference account_id because may_reactivate returns true when there is
    // none.
    if (may_reactivate(db, link.subscription_id, sub->account_id))
      status = "active";
    else
      LOG->warn("mark_paid: sub {} pagada pero no reactivada; cuenta {} sin cupos",
                link.subscription_id, *sub->account_id);
  }
  db.exec("UPDATE subscriptions SET end_date = ?, status = ? WHERE id = ?", new_end, status,
          link.subscription_id);
  return new_end;
}

}  // namespace

std::optional<PaymentLinkRow> load_payment_link(store::Session& db, int64_t id) {
  auto st = db.query(fmt::format("{} WHERE id = ?", LINK_COLUMNS), id);
  if (!st.executeStep()) return std::nullopt;
  return read_link(st);
}

std::optional<PaymentLinkRow> find_payment_link_by_reference(store::Session& db,
                                                             const std::string& external_id) {
  // An empty reference identifies no link, yet the query would match a row whose external_id is
  // empty.
  if (external_id.empty()) return std::nullopt;
  // Should several rows share a reference, the lowest id is chosen, which keeps the result the
  // same from call to call.
  auto st = db.query(fmt::format("{} WHERE external_id = ? ORDER BY id LIMIT 1", LINK_COLUMNS),
                     external_id);
  if (!st.executeStep()) return std::nullopt;
  return read_link(st);
}

std::vector<PaymentLinkRow> load_subscription_links(store::Session& db, int64_t subscription_id) {
  // The id breaks ties between links with the same created_at, so their order is stable.
  auto st = db.query(
      fmt::format("{} WHERE subscription_id = ? ORDER BY created_at DESC, id DESC", LINK_COLUMNS),
      subscription_id);
  return read_links(st);
}

std::vector<PaymentLinkRow> load_unpaid_links(store::Session& db, const std::string& gateway,
                                              const std::string& since) {
  // created_at is compared as text, which follows time order only while both sides use the same
  // zero-padded form, as format_db_timestamp writes it.
  auto st = db.query(fmt::format("{} WHERE status IN ('pending', 'cancelled', 'expired') AND "
                                 "gateway = ? AND created_at >= ? ORDER BY id",
                                 LINK_COLUMNS),
                     gateway, since);
  return read_links(st);
}

double coerce_amount(const nlohmann::ordered_json& amount, const nlohmann::ordered_json& fallback) {
  // An amount of 0 is usable and does not fall through: 0 with a fallback of 9.9 gives 0.0, while
  // "abc" with the same fallback gives 9.9.
  if (auto a = usable_amount(amount)) return *a;
  if (auto f = usable_amount(fallback)) return *f;
  return 0.0;
}

bool mark_paid(store::Session& db, const PaymentLinkRow& link, const nlohmann::ordered_json& amount,
               const std::string& method_label, store::Origin origin) {
  // A shortcut on the caller's copy, which may be out of date; the UPDATE below makes the real
  // decision.
  if (link.status == "paid") return false;
  const double effective = coerce_amount(amount, link.amount);
  // Taken once, so the link and its payment row carry the same paid_at.
  const std::string now = format_db_timestamp(utcnow());
  std::optional<std::string> new_end;
  try {
    // IS NOT also matches a NULL status; with != the comparison would be NULL and such a link
    // could never be paid.
    const int changed = db.exec(
        "UPDATE payment_links SET status = 'paid', paid_at = ? "
        "WHERE id = ? AND status IS NOT 'paid'",
        now, link.id);
    // The rollback ends the transaction the UPDATE opened, so the losing caller does not go on
    // holding the write lock.
    if (changed == 0) {
      db.rollback();
      return false;
    }
    // Must come before apply_payment, which changes the end date and perhaps the status that the
    // activity entry needs in their earlier state.
    const store::SubscriptionSnapshot before =
        store::snapshot_subscription(db, link.subscription_id);
    new_end = apply_payment(db, link, effective, method_label, now);
    // Written in the same transaction, so the entry is kept or dropped together with the payment
    // it describes.
    store::record_subscription_change(
        db, store::activity::PAYMENT_CONFIRMED, before, origin,
        Json{{"payment",
              {{"amount", effective}, {"method", method_label}, {"payment_link_id", link.id}}}});
    db.commit();
  } catch (const std::exception& e) {
    LOG->error("mark_paid: rollback por excepción para link {}: {}", link.id, e.what());
    db.rollback();
    // Rethrows the original exception with its type, after the rollback has undone the link's
    // change, so a later call can apply the payment.
    throw;
  }
  // Empty when the subscription was gone; the result is still true, because this call did change
  // the link.
  if (new_end)
    LOG->info("PaymentLink #{} marcado pagado; sub {} extendida a {}", link.id,
              link.subscription_id, *new_end);
  return true;
}

}  // namespace kv::billing
