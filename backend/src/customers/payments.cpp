#include "customers/payments.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "core/text.h"
#include "customers/clients.h"
#include "http/errors.h"
#include "store/activity_log.h"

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

// The rows of a PAYMENT_COLUMNS statement.
void read_payments(SQLite::Statement& st, std::vector<Payment>& out) {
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
}

constexpr const char* PAYMENT_COLUMNS =
    "SELECT p.id AS id, p.subscription_id AS subscription_id, c.name AS client_name, "
    "v.name AS service_name, v.icon AS service_icon, v.color AS service_color, "
    "p.amount AS amount, p.method AS method, p.notes AS notes, p.paid_at AS paid_at ";
constexpr const char* PAYMENT_JOINS =
    "FROM payments p "
    "LEFT JOIN subscriptions s ON s.id = p.subscription_id "
    "LEFT JOIN clients c ON c.id = s.client_id "
    "LEFT JOIN services v ON v.id = s.service_id ";

int64_t page_size(const PaymentFilter& filter) {
  return filter.limit == 0 ? DEFAULT_PAYMENT_LIMIT
                           : std::clamp<int64_t>(filter.limit, 1, MAX_PAYMENT_LIMIT);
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
  const std::string paid_at =
      f.paid_at && !f.paid_at->empty() ? *f.paid_at : format_db_timestamp(utcnow());
  db.exec(
      "INSERT INTO payments (subscription_id, amount, method, notes, paid_at) "
      "VALUES (?, ?, ?, ?, ?)",
      f.subscription_id, f.amount, f.method, f.notes, paid_at);
  const int64_t id = db.last_insert_id();
  store::record_payment_recorded(db, id);
  return id;
}

std::vector<Payment> list_payments(store::Session& db, const PaymentFilter& filter) {
  const int64_t limit = page_size(filter);
  if (filter.subscription_id && *filter.subscription_id <= 0)
    throw HttpError(400, "subscription_id debe ser positivo");

  std::string sql = std::string(PAYMENT_COLUMNS) + PAYMENT_JOINS;
  if (filter.subscription_id) sql += "WHERE p.subscription_id = ? ";
  sql += "ORDER BY p.paid_at DESC, p.id DESC LIMIT ?";
  std::vector<Payment> out;
  auto read = [&out](SQLite::Statement& st) { read_payments(st, out); };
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

PaymentPage list_payments_page(store::Session& db, const PaymentListQuery& query) {
  const PaymentFilter& filter = query.filter;
  if (filter.subscription_id && *filter.subscription_id <= 0)
    throw HttpError(400, "subscription_id debe ser positivo");
  std::string where = "WHERE 1 = 1";
  std::vector<std::variant<std::string, int64_t>> args;
  if (filter.subscription_id) {
    where += " AND p.subscription_id = ?";
    args.emplace_back(*filter.subscription_id);
  }
  if (query.client_id) {
    // Through the client's subscriptions, each read in time order by its index.
    where += " AND p.subscription_id IN (SELECT id FROM subscriptions WHERE client_id = ?)";
    args.emplace_back(*query.client_id);
  }
  if (query.from) {
    where += " AND p.paid_at >= ?";
    args.emplace_back(format_db_timestamp(local_day_utc_bounds(*query.from).first));
  }
  if (query.to) {
    where += " AND p.paid_at < ?";
    args.emplace_back(format_db_timestamp(local_day_utc_bounds(*query.to).second));
  }
  if (query.method) {
    where += " AND p.method = ?";
    args.emplace_back(*query.method);
  }
  if (query.q)
    if (auto match =
            phone::client_id_match("s.client_id", *query.q,
                                   // Methods are ASCII words ("efectivo", "online:mercadopago").
                                   {phone::service_name_match("s.service_id"),
                                    "instr(lower(coalesce(p.method, '')), ?) > 0"})) {
      where += " AND " + match->sql;
      for (std::string& a : match->args) args.emplace_back(std::move(a));
    }
  std::string order = "p.paid_at DESC, p.id DESC";
  if (query.sort) {
    const char* dir = query.sort->descending ? " DESC" : "";
    order = fmt::format("p.{0}{1}, p.paid_at{1}, p.id{1}", query.sort->column, dir);
    if (query.sort->column == "paid_at") order = fmt::format("p.paid_at{0}, p.id{0}", dir);
  }
  const auto prepare = [&](const std::string& sql) {
    SQLite::Statement st(db.db(), sql);
    int i = 1;
    for (const auto& a : args) std::visit([&](const auto& v) { st.bind(i++, v); }, a);
    return st;
  };
  PaymentPage page;
  {
    auto st = prepare(fmt::format("{}{}{} ORDER BY {} LIMIT {} OFFSET {}", PAYMENT_COLUMNS,
                                  PAYMENT_JOINS, where, order, page_size(filter), query.offset));
    read_payments(st, page.rows);
  }
  auto count = prepare(std::string("SELECT COUNT(*) ") + PAYMENT_JOINS + where);
  count.executeStep();
  page.total = count.getColumn(0).getInt64();
  return page;
}

void delete_payment(store::Session& db, int64_t payment_id) {
  const store::PaymentSnapshot before = store::snapshot_payment(db, payment_id);
  if (db.exec("DELETE FROM payments WHERE id = ?", payment_id) == 0)
    throw HttpError(404, "Pago no encontrado");
  store::record_payment_deleted(db, before);
}

}  // namespace kv::customers
