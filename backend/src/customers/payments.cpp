/*
 * Turns payment calls into SQL on the caller's session and reads the date text an operator types.
 * A request's paid_at passes through parse_paid_at in the route's body check, and record_payment
 * then stores the resulting text unchanged. Listing sorts on that stored value, so rows must share
 * one timestamp form for the newest-first order to hold. Nothing here commits, so an insert or
 * delete lasts only once the caller does.
 */
#include "customers/payments.h"

#include <algorithm>

#include "core/text.h"
#include "http/errors.h"

namespace kv::customers {

namespace {

using http::HttpError;

// True for "+HH", "+HHMM" or "+HH:MM" (either sign).
bool is_offset(std::string_view s) {
  // The length test comes first, so the indexing after it stays inside the view; "+5" stops here.
  if (s.size() < 3 || (s[0] != '+' && s[0] != '-') || !is_digit(s[1]) || !is_digit(s[2]))
    return false;
  std::string_view rest = s.substr(3);
  if (rest.empty()) return true;
  // "+05:30" leaves "30" and passes; "+05:" leaves nothing and fails the length test below.
  if (rest[0] == ':') rest.remove_prefix(1);
  return rest.size() == 2 && is_digit(rest[0]) && is_digit(rest[1]);
}

}  // namespace

std::optional<Timestamp> parse_paid_at(std::string_view text) {
  std::string_view s = text;
  // A zone designator can only follow a time of day ("YYYY-MM-DDTHH:MM").
  if (s.size() > 16) {
    // "2024-05-01T10:00Z" has 17 characters and goes on as the 16 before the "Z".
    if (s.back() == 'Z' || s.back() == 'z') {
      s.remove_suffix(1);
    } else {
      // The date's own hyphens sit at positions 4 and 7, so only a sign at 16 or later can open an
      // offset. In "2024-05-01T10:00:00" the last hyphen is at 7 and the text stays whole.
      const size_t sign = s.find_last_of("+-");
      if (sign != std::string_view::npos && sign >= 16) {
        if (!is_offset(s.substr(sign))) return std::nullopt;
        s = s.substr(0, sign);
      }
    }
  }
  // A fraction may carry more digits than a timestamp keeps: the seventh and
  // later are dropped, as the stored form holds microseconds.
  const size_t dot = s.find('.');
  // The zone has to be gone by now, or its characters would fail the digit test. With the dot at
  // 19, "2024-05-01T10:00:00.1234567" is cut to 26 characters, ending in ".123456"; six digits or
  // fewer are left alone.
  if (dot != std::string_view::npos && s.size() > dot + 7 && all_digits(s.substr(dot + 1)))
    s = s.substr(0, dot + 7);
  return parse_timestamp(s);
}

int64_t record_payment(store::Session& db, const PaymentFields& f) {
  if (!db.scalar_int("SELECT id FROM subscriptions WHERE id = ?", f.subscription_id))
    throw HttpError(404, "Suscripción no encontrada");
  // A given paid_at is stored as it stands, so the caller must have brought it to the stored form
  // already.
  const std::string paid_at =
      f.paid_at && !f.paid_at->empty() ? *f.paid_at : format_db_timestamp(utcnow());
  db.exec(
      "INSERT INTO payments (subscription_id, amount, method, notes, paid_at) "
      "VALUES (?, ?, ?, ?, ?)",
      f.subscription_id, f.amount, f.method, f.notes, paid_at);
  return db.last_insert_id();
}

std::vector<Payment> list_payments(store::Session& db, const PaymentFilter& filter) {
  // No limit gives 100, -5 gives 1 and 5000 gives 1000. The lower bound matters because SQLite
  // reads a negative LIMIT as no limit at all.
  const int64_t limit =
      filter.limit == 0 ? DEFAULT_PAYMENT_LIMIT
                        : std::clamp<int64_t>(filter.limit, 1, MAX_PAYMENT_LIMIT);
  if (filter.subscription_id && *filter.subscription_id <= 0)
    throw HttpError(400, "subscription_id debe ser positivo");

  // Left joins keep a payment in the list when its subscription, client or service row is missing.
  std::string sql =
      "SELECT p.id AS id, p.subscription_id AS subscription_id, c.name AS client_name, "
      "v.name AS service_name, v.icon AS service_icon, v.color AS service_color, "
      "p.amount AS amount, p.method AS method, p.notes AS notes, p.paid_at AS paid_at "
      "FROM payments p "
      "LEFT JOIN subscriptions s ON s.id = p.subscription_id "
      "LEFT JOIN clients c ON c.id = s.client_id "
      "LEFT JOIN services v ON v.id = s.service_id ";
  if (filter.subscription_id) sql += "WHERE p.subscription_id = ? ";
  sql += "ORDER BY p.paid_at DESC, p.id DESC LIMIT ?";
  std::vector<Payment> out;
  // Shared by both branches below, which differ only in what they bind. Column positions are
  // looked up once, before the first row.
  auto read = [&out](SQLite::Statement& st) {
    const int id = st.getColumnIndex("id");
    const int subscription_id = st.getColumnIndex("subscription_id");
    const int client_name = st.getColumnIndex("client_name");
    const int service_name = st.getColumnIndex("service_name");
    const int service_icon = st.getColumnIndex("service_icon");
    const int service_color = st.getColumnIndex("service_color");
    const int amount = st.getColumnIndex("amount");
    const int method = st.getColumnIndex("method");
    const int notes = st.getColumnIndex("notes");
    const int paid_at = st.getColumnIndex("paid_at");
    while (st.executeStep()) {
      Payment p;
      p.id = st.getColumn(id).getInt64();
      p.subscription_id = store::read_optional_int(st.getColumn(subscription_id));
      p.client_name = store::read_text(st.getColumn(client_name));
      p.service_name = store::read_text(st.getColumn(service_name));
      p.service_icon = store::read_text(st.getColumn(service_icon));
      p.service_color = store::read_text(st.getColumn(service_color));
      p.amount = st.getColumn(amount).getDouble();
      p.method = store::read_text(st.getColumn(method));
      p.notes = store::read_text(st.getColumn(notes));
      p.paid_at = store::read_optional_text(st.getColumn(paid_at));
      out.push_back(std::move(p));
    }
  };
  // Both forms stay prepared on the connection: the page polls the list.
  if (filter.subscription_id) {
    auto listed = db.cached_query(sql, *filter.subscription_id, limit);
    read(listed.st);
  } else {
    auto listed = db.cached_query(sql, limit);
    read(listed.st);
  }
  return out;
}

void delete_payment(store::Session& db, int64_t payment_id) {
  // The number of deleted rows doubles as the existence check, so no separate lookup is needed.
  if (db.exec("DELETE FROM payments WHERE id = ?", payment_id) == 0)
    throw HttpError(404, "Pago no encontrado");
}

}  // namespace kv::customers
