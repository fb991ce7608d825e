#include "customers/clients.h"

#include <fmt/format.h>

#include <unordered_map>

#include "core/text.h"
#include "core/unicode.h"
#include "customers/accounts.h"
#include "http/errors.h"
#include "http/list_query.h"
#include "phone/phone.h"
#include "store/activity_log.h"

// Implementation notes.
// The list reads its clients, then the subscriptions of exactly those clients
// through a join on the same filter, and counts in memory: two queries for any
// number of clients. Clients come in (name, whatsapp) order, the order of the
// partial unique index, so the byte-wise name order needs no sort and names
// that tie stay in a stable order. Duplicates are refused by our own test
// first, which can name the existing client; the partial unique index stays
// the last word for two creations that pass the test at the same moment, and
// its refusal is told apart from other failures by the database's "UNIQUE"
// text. The list's loops resolve their column positions once per query.
// A page reads its clients first (in Spanish name order through the stored
// name key and its partial index, or by creation), then the counters of
// exactly those ids, then the count of every match. Every write of a name
// writes its key. The client's own columns, in SELECT, INSERT and UPDATE as
// in the row reader, are those of client_fields(), in its order; the SQL is
// made once from it.

namespace kv::customers {

namespace {

using http::HttpError;

// The phone_country member: any text is cleaned to a region (the default
// when it names none); a missing or non-text one is the default.
void read_phone_country(const http::Json* v, const http::Json&, ClientFields& out,
                        http::detail::Errors&) {
  std::optional<std::string_view> text;
  if (v && v->is_string()) text = v->get_ref<const std::string&>();
  out.phone_country = phone::clean_phone_country(text);
}

http::TextRule email_rule() {
  http::TextRule email = http::trimmed(120);
  email.check = [](std::string& v) -> std::optional<std::string> {
    if (v.empty() || v.find('@') != std::string::npos) return std::nullopt;
    return "Email inválido (falta @)";
  };
  return email;
}

// The client columns of the list and of the detail.
const std::string& client_columns_sql() {
  static const std::string sql = "id, " + record_columns(client_fields()) + ", created_at";
  return sql;
}

const std::string& insert_client_sql() {
  static const std::string sql = "INSERT INTO clients (" + record_columns(client_fields()) +
                                 ", active, created_at, name_key) VALUES (" +
                                 record_placeholders(client_fields()) + ", 1, ?, ?)";
  return sql;
}

const std::string& update_client_sql() {
  static const std::string sql = "UPDATE clients SET " +
                                 record_columns(client_fields(), "", " = ?") +
                                 ", name_key = ? WHERE id = ?";
  return sql;
}

// Positions of the client columns in a statement, resolved once.
struct ClientColumns {
  explicit ClientColumns(const SQLite::Statement& st)
      : id(st.getColumnIndex("id")),
        created_at(st.getColumnIndex("created_at")),
        fields(record_positions(st, client_fields())) {}
  int id, created_at;
  std::vector<int> fields;  // in client_fields() order
};

// A row of the client columns.
Client read_client(SQLite::Statement& st, const ClientColumns& c) {
  Client out;
  out.id = st.getColumn(c.id).getInt64();
  read_record(st, c.fields, client_fields(), static_cast<ClientFields&>(out));
  out.created_at = store::read_text(st.getColumn(c.created_at));
  return out;
}

struct Counters {
  int64_t active = 0, expelled = 0, expiring_soon = 0, total = 0;
};

// Adds each subscription row of `st` (client_id, status, end_date) to its
// client's counters.
void add_counts(SQLite::Statement& st, Date today,
                std::unordered_map<int64_t, Counters>& counters) {
  const int client_id = st.getColumnIndex("client_id");
  const int status_col = st.getColumnIndex("status");
  const int end_date = st.getColumnIndex("end_date");
  while (st.executeStep()) {
    Counters& c = counters[st.getColumn(client_id).getInt64()];
    const std::string status = store::read_text(st.getColumn(status_col));
    ++c.total;
    if (status == "expelled") ++c.expelled;
    if (status != "active") continue;
    ++c.active;
    if (auto end = read_stored_date(store::read_text(st.getColumn(end_date)))) {
      const int64_t days = days_between(today, *end);
      if (days >= 0 && days <= 3) ++c.expiring_soon;
    }
  }
}

// The subscription counters of the listed clients, by client id.
std::unordered_map<int64_t, Counters> count_subscriptions(store::Session& db,
                                                          const std::string& pattern, Date today) {
  std::unordered_map<int64_t, Counters> counters;
  auto st = db.query(
      "SELECT sub.client_id AS client_id, sub.status AS status, sub.end_date AS end_date "
      "FROM subscriptions sub JOIN clients c ON c.id = sub.client_id "
      "WHERE c.active = 1 AND c.name LIKE ?",
      pattern);
  add_counts(st, today, counters);
  return counters;
}

// The counters of the clients whose ids `ids_json` (a JSON array) holds.
std::unordered_map<int64_t, Counters> count_subscriptions_of(store::Session& db,
                                                             const std::string& ids_json,
                                                             Date today) {
  std::unordered_map<int64_t, Counters> counters;
  auto st = db.query(
      "SELECT sub.client_id AS client_id, sub.status AS status, sub.end_date AS end_date "
      "FROM subscriptions sub WHERE sub.client_id IN (SELECT value FROM json_each(?))",
      ids_json);
  add_counts(st, today, counters);
  return counters;
}

void apply_counters(ClientSummary& s, const std::unordered_map<int64_t, Counters>& counters) {
  if (const auto found = counters.find(s.client.id); found != counters.end()) {
    s.active_subscriptions = found->second.active;
    s.expelled_subscriptions = found->second.expelled;
    s.expiring_soon = found->second.expiring_soon;
    s.total_subscriptions = found->second.total;
  }
}

// ORDER BY of a client page.
std::string client_order(const std::optional<http::SortRequest>& sort) {
  if (!sort) return "c.name, c.whatsapp, c.id";
  const char* dir = sort->descending ? " DESC" : "";
  if (sort->column == "created_at") return fmt::format("c.created_at{0}, c.id{0}", dir);
  return fmt::format("c.name_key{0}, c.name{0}, c.whatsapp{0}, c.id{0}", dir);
}

std::vector<ClientSubscription> client_subscriptions(store::Session& db, int64_t client_id,
                                                     Date today) {
  auto st = db.query(
      "SELECT sub.id AS id, sub.service_id AS service_id, "
      "sv.name AS service_name, sv.icon AS service_icon, sv.color AS service_color, "
      "sub.account_id AS account_id, a.alias AS account_alias, "
      "sub.profile_name AS profile_name, sub.profile_pin AS profile_pin, "
      "sub.start_date AS start_date, sub.end_date AS end_date, sub.price AS price, "
      "sub.status AS status "
      "FROM subscriptions sub LEFT JOIN services sv ON sv.id = sub.service_id "
      "LEFT JOIN service_accounts a ON a.id = sub.account_id WHERE sub.client_id = ? "
      "ORDER BY sub.id",
      client_id);
  std::vector<ClientSubscription> out;
  while (st.executeStep()) {
    ClientSubscription s;
    s.id = st.getColumn("id").getInt64();
    s.service_id = store::read_optional_int(st.getColumn("service_id"));
    s.service_name = store::read_text(st.getColumn("service_name"));
    s.service_icon = store::read_text_or(st.getColumn("service_icon"), DEFAULT_SERVICE_ICON);
    s.service_color = store::read_text_or(st.getColumn("service_color"), DEFAULT_SERVICE_COLOR);
    s.account_id = store::read_optional_int(st.getColumn("account_id"));
    s.account_alias = store::read_optional_text(st.getColumn("account_alias"));
    s.profile_name = store::read_text(st.getColumn("profile_name"));
    s.profile_pin = store::read_text(st.getColumn("profile_pin"));
    s.start_date = store::read_text(st.getColumn("start_date"));
    s.end_date = store::read_text(st.getColumn("end_date"));
    const SQLite::Column price = st.getColumn("price");
    if (!price.isNull()) s.price = price.getDouble();
    s.status = store::read_text(st.getColumn("status"));
    if (s.status == "active")
      if (const auto end = read_stored_date(s.end_date)) s.days_left = days_between(today, *end);
    out.push_back(std::move(s));
  }
  return out;
}

void require_client(store::Session& db, int64_t client_id) {
  if (!db.scalar_int("SELECT 1 FROM clients WHERE id = ?", client_id))
    throw HttpError(404, "Cliente no encontrado");
}

enum class Intent { Create, Change };

// The WhatsApp and duplicate checks the fields pass before they are stored;
// `self` is the client being changed.
void check_client(store::Session& db, const ClientFields& f, Intent intent,
                  std::optional<int64_t> self = std::nullopt) {
  if (!f.whatsapp.empty() && phone::normalize_phone(f.whatsapp, f.phone_country).empty())
    throw HttpError(400,
                    "Número de WhatsApp inválido. Use formato internacional (ej: 56912345678) o "
                    "el formato local del país seleccionado.");
  const auto existing = db.scalar_int(
      "SELECT id FROM clients WHERE active = 1 AND name = ? AND whatsapp = ? "
      "AND (? IS NULL OR id <> ?) ORDER BY id LIMIT 1",
      f.name, f.whatsapp, self, self);
  if (!existing) return;
  if (intent == Intent::Create)
    throw HttpError(409, fmt::format("Ya existe un cliente con ese nombre y WhatsApp (id={}). Si "
                                     "es distinto, cambiá el nombre o el número.",
                                     *existing));
  throw HttpError(409,
                  fmt::format("Otro cliente ya usa ese nombre + WhatsApp (id={}).", *existing));
}

// Runs the write; a refusal of a unique index becomes the 409 of a
// duplicate, any other failure passes on.
template <class Write>
void write_client(Write&& write) {
  try {
    write();
  } catch (const SQLite::Exception& e) {
    if (contains_ci(e.what(), "UNIQUE"))
      throw HttpError(409, "Cliente duplicado (UNIQUE constraint)");
    throw;
  }
}

}  // namespace

std::span<const ClientField> client_fields() {
  using F = ClientFields;
  static const ClientField FIELDS[] = {
      {.column = "name", .member = &F::name, .rule = http::required_trimmed(120)},
      {.column = "phone", .member = &F::phone, .rule = http::trimmed(40)},
      {.column = "email", .member = &F::email, .rule = email_rule()},
      {.column = "whatsapp", .member = &F::whatsapp, .rule = http::trimmed(40)},
      {.column = "phone_country",
       .member = &F::phone_country,
       .read_body = read_phone_country,
       .stored_default = phone::DEFAULT_PHONE_COUNTRY},
      {.column = "telegram", .member = &F::telegram, .rule = http::trimmed(120)},
      {.column = "notes", .member = &F::notes, .rule = http::trimmed(4000)},
  };
  return FIELDS;
}

void list_clients(store::Session& db, const std::string& search, Date today,
                  const std::function<void(const ClientSummary&)>& visit) {
  const std::string pattern = "%" + search + "%";
  const auto counters = count_subscriptions(db, pattern, today);
  auto st = db.query(
      fmt::format("SELECT {} FROM clients WHERE active = 1 AND name LIKE ? ORDER BY name, whatsapp",
                  client_columns_sql()),
      pattern);
  const ClientColumns columns(st);
  while (st.executeStep()) {
    ClientSummary s;
    s.client = read_client(st, columns);
    apply_counters(s, counters);
    visit(s);
  }
}

int64_t list_clients_page(store::Session& db, const ClientListQuery& query, Date today,
                          const std::function<void(const ClientSummary&)>& visit) {
  std::string where = " WHERE c.active = 1 AND c.name LIKE ?";
  std::vector<std::string> args = {"%" + query.search + "%"};
  if (query.q)
    if (auto match = phone::client_text_match("c", *query.q)) {
      where += " AND " + match->sql;
      args.insert(args.end(), match->args.begin(), match->args.end());
    }
  const auto bind_all = [&](SQLite::Statement& st) {
    for (size_t i = 0; i < args.size(); ++i) st.bind(int(i + 1), args[i]);
  };
  std::vector<ClientSummary> rows;
  {
    SQLite::Statement st(
        db.db(), fmt::format("SELECT {} FROM clients c{} ORDER BY {}{}", client_columns_sql(),
                             where, client_order(query.sort), http::page_sql(query.page)));
    bind_all(st);
    const ClientColumns columns(st);
    while (st.executeStep()) rows.push_back({read_client(st, columns)});
  }
  nlohmann::json ids = nlohmann::json::array();
  for (const ClientSummary& s : rows) ids.push_back(s.client.id);
  const auto counters = count_subscriptions_of(db, ids.dump(), today);
  for (ClientSummary& s : rows) {
    apply_counters(s, counters);
    visit(s);
  }
  SQLite::Statement count(db.db(), "SELECT COUNT(*) FROM clients c" + where);
  bind_all(count);
  count.executeStep();
  return count.getColumn(0).getInt64();
}

PhoneCheck check_phone(store::Session& db, std::string_view phone, std::string_view country,
                       std::optional<int64_t> exclude_id) {
  PhoneCheck out;
  out.e164 = phone::normalize_phone(phone, country);
  if (out.e164.empty()) return out;
  out.valid = phone::is_valid("+" + out.e164);
  // The stored numbers that can read as these digits hold the national
  // ones; each candidate is then read with its own region.
  const std::string national = phone::phone_search_digits("+" + out.e164);
  if (national.empty()) return out;
  auto st = db.query(
      fmt::format("SELECT c.id AS id, c.name AS name, c.whatsapp AS whatsapp, "
                  "c.phone AS phone, c.phone_country AS phone_country "
                  "FROM clients c WHERE c.active = 1 AND (? IS NULL OR c.id <> ?) "
                  "AND (instr({}, ?) > 0 OR instr({}, ?) > 0) ORDER BY c.id",
                  phone::number_digits_sql("c.whatsapp"), phone::number_digits_sql("c.phone")),
      exclude_id, exclude_id, national, national);
  while (st.executeStep()) {
    std::string region = store::read_text(st.getColumn("phone_country"));
    if (region.empty()) region = phone::DEFAULT_PHONE_COUNTRY;
    const bool same =
        phone::normalize_phone(store::read_text(st.getColumn("whatsapp")), region) == out.e164 ||
        phone::normalize_phone(store::read_text(st.getColumn("phone")), region) == out.e164;
    if (same)
      out.used_by.push_back(
          {st.getColumn("id").getInt64(), store::read_text(st.getColumn("name"))});
  }
  return out;
}

ClientDetail client_detail(store::Session& db, int64_t client_id, Date today) {
  ClientDetail out;
  {
    auto st = db.query(fmt::format("SELECT {} FROM clients WHERE id = ?", client_columns_sql()),
                       client_id);
    if (!st.executeStep()) throw HttpError(404, "Cliente no encontrado");
    out.client = read_client(st, ClientColumns(st));
  }
  out.subscriptions = client_subscriptions(db, client_id, today);
  return out;
}

int64_t create_client(store::Session& db, const ClientFields& f) {
  check_client(db, f, Intent::Create);
  write_client([&] {
    db.exec_bound(insert_client_sql(), [&](SQLite::Statement& st) {
      const int next = bind_record(st, 1, client_fields(), f);
      store::Session::bind_param(st, next, format_db_timestamp(utcnow()));
      store::Session::bind_param(st, next + 1, spanish_sort_key(f.name));
    });
  });
  return db.last_insert_id();
}

void change_client(store::Session& db, int64_t client_id, const ClientFields& f) {
  require_client(db, client_id);
  check_client(db, f, Intent::Change, client_id);
  write_client([&] {
    db.exec_bound(update_client_sql(), [&](SQLite::Statement& st) {
      const int next = bind_record(st, 1, client_fields(), f);
      store::Session::bind_param(st, next, spanish_sort_key(f.name));
      store::Session::bind_param(st, next + 1, client_id);
    });
  });
}

void delete_client(store::Session& db, int64_t client_id) {
  require_client(db, client_id);
  const store::ClientSnapshot before = store::snapshot_client(db, client_id);
  db.exec("UPDATE clients SET active = 0 WHERE id = ?", client_id);
  db.exec("UPDATE subscriptions SET status = 'cancelled' WHERE client_id = ? AND status = 'active'",
          client_id);
  store::record_client_deleted(db, before);
}

}  // namespace kv::customers
