#include "customers/clients_routes.h"

#include <fmt/format.h>

#include <unordered_map>

#include "core/clock.h"
#include "core/text.h"
#include "customers/accounts.h"
#include "phone/phone.h"
#include "http/json_text.h"

// Implementation notes.
// The list reads its clients, then the subscriptions of exactly those clients
// through a join on the same filter, and counts in memory: two queries for any
// number of clients. Clients come in (name, whatsapp) order, the order of the
// partial unique index, so the byte-wise name order needs no sort and names
// that tie stay in a stable order. Duplicates are refused by our own test first, which can
// name the existing client; the partial unique index stays the last word for
// two creations that pass the test at the same moment, and its refusal is
// told apart from other failures by the database's "UNIQUE" text.

namespace kv::customers {

namespace {

using http::Context;
using http::HttpError;
using http::Json;

struct ClientBody {
  std::string name, phone, email, whatsapp, phone_country, telegram, notes;
};

http::TextRule trimmed(size_t max_length) {
  http::TextRule r;
  r.trim = true;
  r.max_length = max_length;
  return r;
}

const http::BodySchema<ClientBody>& client_body() {
  static const auto schema = [] {
    http::TextRule name = trimmed(120);
    name.required = true;
    name.min_length = 1;
    http::TextRule email = trimmed(120);
    email.check = [](std::string& v) -> std::optional<std::string> {
      if (v.empty() || v.find('@') != std::string::npos) return std::nullopt;
      return "Email inválido (falta @)";
    };
    return http::BodySchema<ClientBody>()
        .text("name", &ClientBody::name, name)
        .text("phone", &ClientBody::phone, trimmed(40))
        .text("email", &ClientBody::email, email)
        .text("whatsapp", &ClientBody::whatsapp, trimmed(40))
        .custom("phone_country",
                [](const Json* v, const Json&, ClientBody& out, http::detail::Errors&) {
                  std::optional<std::string_view> text;
                  if (v && v->is_string()) text = v->get_ref<const std::string&>();
                  out.phone_country = phone::clean_phone_country(text);
                })
        .text("telegram", &ClientBody::telegram, trimmed(120))
        .text("notes", &ClientBody::notes, trimmed(4000));
  }();
  return schema;
}

// ---- Feature steps -------------------------------------------------------

struct Counters {
  int64_t active = 0, expelled = 0, expiring_soon = 0, total = 0;
};

std::string stored_country(std::string stored) {
  return stored.empty() ? std::string(phone::DEFAULT_PHONE_COUNTRY) : stored;
}

std::string iso_date(const std::string& stored) {
  auto d = read_stored_date(stored);
  return d ? format_date(*d) : stored;
}

constexpr std::string_view CLIENT_COLUMNS =
    "id, name, phone, email, whatsapp, phone_country, telegram, notes, created_at";

// The client's own members, from a row of CLIENT_COLUMNS, each handed to
// put(name, value) in answer order.
template <class Put>
void client_members(SQLite::Statement& st, Put&& put) {
  put("id", st.getColumn(0).getInt64());
  put("name", store::read_text(st.getColumn(1)));
  put("phone", store::read_text(st.getColumn(2)));
  put("email", store::read_text(st.getColumn(3)));
  put("whatsapp", store::read_text(st.getColumn(4)));
  put("phone_country", stored_country(store::read_text(st.getColumn(5))));
  put("telegram", store::read_text(st.getColumn(6)));
  put("notes", store::read_text(st.getColumn(7)));
  put("created_at", db_to_iso(store::read_text(st.getColumn(8))));
}

Json client_json(SQLite::Statement& st) {
  Json j;
  client_members(st, [&](const char* name, const auto& value) { j[name] = value; });
  return j;
}

// The list as JSON text, written row by row.
std::string list_clients(store::Session& db, const std::string& search, Date today) {
  const std::string pattern = "%" + search + "%";
  std::unordered_map<int64_t, Counters> counters;
  {
    auto st = db.query(
        "SELECT sub.client_id, sub.status, sub.end_date FROM subscriptions sub "
        "JOIN clients c ON c.id = sub.client_id WHERE c.active = 1 AND c.name LIKE ?",
        pattern);
    while (st.executeStep()) {
      Counters& c = counters[st.getColumn(0).getInt64()];
      const std::string status = store::read_text(st.getColumn(1));
      ++c.total;
      if (status == "expelled") ++c.expelled;
      if (status != "active") continue;
      ++c.active;
      if (auto end = read_stored_date(store::read_text(st.getColumn(2)))) {
        const int64_t days = days_between(today, *end);
        if (days >= 0 && days <= 3) ++c.expiring_soon;
      }
    }
  }
  http::JsonText out;
  out.begin_array();
  auto st = db.query(
      fmt::format("SELECT {} FROM clients WHERE active = 1 AND name LIKE ? ORDER BY name, whatsapp",
                  CLIENT_COLUMNS),
      pattern);
  while (st.executeStep()) {
    const auto found = counters.find(st.getColumn(0).getInt64());
    const Counters c = found == counters.end() ? Counters{} : found->second;
    out.begin_object();
    client_members(st, [&](const char* name, const auto& value) { out.member(name, value); });
    out.member("active_subscriptions", c.active)
        .member("expelled_subscriptions", c.expelled)
        .member("expiring_soon", c.expiring_soon)
        .member("total_subscriptions", c.total)
        .end_object();
  }
  out.end_array();
  return out.take();
}

Json client_subscriptions(store::Session& db, int64_t cid, Date today) {
  Json subs = Json::array();
  auto st = db.query(
      "SELECT sub.id, sub.service_id, sv.id, sv.name, sv.icon, sv.color, sub.account_id, a.alias, "
      "sub.profile_name, sub.profile_pin, sub.start_date, sub.end_date, sub.price, sub.status "
      "FROM subscriptions sub LEFT JOIN services sv ON sv.id = sub.service_id "
      "LEFT JOIN service_accounts a ON a.id = sub.account_id WHERE sub.client_id = ? "
      "ORDER BY sub.id",
      cid);
  while (st.executeStep()) {
    const bool has_service = !st.getColumn(2).isNull();
    auto text_or = [&](int col, std::string_view fallback) {
      std::string v = store::read_text(st.getColumn(col));
      return has_service && !v.empty() ? v : std::string(fallback);
    };
    const std::string status = store::read_text(st.getColumn(13));
    const std::string end_date = store::read_text(st.getColumn(11));
    const auto end = read_stored_date(end_date);
    Json j;
    j["id"] = st.getColumn(0).getInt64();
    j["service_id"] = st.getColumn(1).isNull() ? Json(nullptr) : Json(st.getColumn(1).getInt64());
    j["service_name"] = store::read_text(st.getColumn(3));
    j["service_icon"] = text_or(4, DEFAULT_SERVICE_ICON);
    j["service_color"] = text_or(5, DEFAULT_SERVICE_COLOR);
    j["account_id"] = st.getColumn(6).isNull() ? Json(nullptr) : Json(st.getColumn(6).getInt64());
    j["account_alias"] =
        st.getColumn(7).isNull() ? Json(nullptr) : Json(store::read_text(st.getColumn(7)));
    j["profile_name"] = store::read_text(st.getColumn(8));
    j["profile_pin"] = store::read_text(st.getColumn(9));
    j["start_date"] = iso_date(store::read_text(st.getColumn(10)));
    j["end_date"] = iso_date(end_date);
    j["price"] = st.getColumn(12).isNull() ? Json(nullptr) : Json(st.getColumn(12).getDouble());
    j["status"] = status;
    j["days_left"] = status == "active" && end ? Json(days_between(today, *end)) : Json(nullptr);
    subs.push_back(std::move(j));
  }
  return subs;
}

Json client_detail(store::Session& db, int64_t cid, Date today) {
  auto st = db.query(
      fmt::format("SELECT {} FROM clients WHERE id = ?", CLIENT_COLUMNS),
      cid);
  if (!st.executeStep()) throw HttpError(404, "Cliente no encontrado");
  Json j = client_json(st);
  j["subscriptions"] = client_subscriptions(db, cid, today);
  return j;
}

void require_client(store::Session& db, int64_t cid) {
  if (!db.scalar_int("SELECT 1 FROM clients WHERE id = ?", cid))
    throw HttpError(404, "Cliente no encontrado");
}

enum class Intent { Create, Change };

// The WhatsApp and duplicate checks a body passes before it is stored;
// `self` is the client being changed.
void check_client(store::Session& db, const ClientBody& b, Intent intent,
                  std::optional<int64_t> self = std::nullopt) {
  if (!b.whatsapp.empty() && phone::normalize_phone(b.whatsapp, b.phone_country).empty())
    throw HttpError(400,
                    "Número de WhatsApp inválido. Use formato internacional (ej: 56912345678) o "
                    "el formato local del país seleccionado.");
  const auto existing = db.scalar_int(
      "SELECT id FROM clients WHERE active = 1 AND name = ? AND whatsapp = ? "
      "AND (? IS NULL OR id <> ?) ORDER BY id LIMIT 1",
      b.name, b.whatsapp, self, self);
  if (!existing) return;
  if (intent == Intent::Create)
    throw HttpError(409, fmt::format("Ya existe un cliente con ese nombre y WhatsApp (id={}). Si "
                                     "es distinto, cambiá el nombre o el número.",
                                     *existing));
  throw HttpError(409,
                  fmt::format("Otro cliente ya usa ese nombre + WhatsApp (id={}).", *existing));
}

// Runs the write and commits; a refusal of a unique index becomes the 409 of
// a duplicate, anything else is rolled back and passes on.
template <class Write>
void store_client(store::Session& db, Write&& write) {
  try {
    write();
    db.commit();
  } catch (const SQLite::Exception& e) {
    db.rollback();
    if (contains_ci(e.what(), "UNIQUE"))
      throw HttpError(409, "Cliente duplicado (UNIQUE constraint)");
    throw;
  }
}

int64_t create_client(store::Session& db, const ClientBody& b) {
  check_client(db, b, Intent::Create);
  int64_t id = 0;
  store_client(db, [&] {
    db.exec(
        "INSERT INTO clients (name, phone, email, whatsapp, phone_country, telegram, notes, "
        "active, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?)",
        b.name, b.phone, b.email, b.whatsapp, b.phone_country, b.telegram, b.notes,
        format_db_timestamp(utcnow()));
    id = db.last_insert_id();
  });
  return id;
}

// Replaces the seven body fields; `active` and `created_at` stay.
void change_client(store::Session& db, int64_t cid, const ClientBody& b) {
  require_client(db, cid);
  check_client(db, b, Intent::Change, cid);
  store_client(db, [&] {
    db.exec(
        "UPDATE clients SET name = ?, phone = ?, email = ?, whatsapp = ?, phone_country = ?, "
        "telegram = ?, notes = ? WHERE id = ?",
        b.name, b.phone, b.email, b.whatsapp, b.phone_country, b.telegram, b.notes, cid);
  });
}

// Soft delete: the client leaves the list and its active subscriptions end.
void delete_client(store::Session& db, int64_t cid) {
  require_client(db, cid);
  db.exec("UPDATE clients SET active = 0 WHERE id = ?", cid);
  db.exec("UPDATE subscriptions SET status = 'cancelled' WHERE client_id = ? AND status = 'active'",
          cid);
  db.commit();
}

// ---- Handlers --------------------------------------------------------------

Json list_handler(Context& ctx) {
  http::send_json_text(ctx.res, list_clients(ctx.db(), ctx.query_text("search"), local_today()));
  ctx.mark_raw_response();
  return nullptr;
}

Json detail_handler(Context& ctx) {
  return client_detail(ctx.db(), ctx.path_int("cid"), local_today());
}

Json create_handler(Context& ctx) {
  const ClientBody body = ctx.body(client_body());
  return Json{{"id", create_client(ctx.db(), body)}, {"success", true}};
}

Json change_handler(Context& ctx) {
  const ClientBody body = ctx.body(client_body());
  change_client(ctx.db(), ctx.path_int("cid"), body);
  return Json{{"success", true}};
}

Json delete_handler(Context& ctx) {
  delete_client(ctx.db(), ctx.path_int("cid"));
  return Json{{"success", true}};
}

}  // namespace

void register_client_routes(http::Router& router) {
  router.get("/api/clients", list_handler);
  router.post("/api/clients", create_handler);
  router.get("/api/clients/{cid}", detail_handler);
  router.put("/api/clients/{cid}", change_handler);
  router.del("/api/clients/{cid}", delete_handler);
}

}  // namespace kv::customers
