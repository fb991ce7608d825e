#include "customers/services_routes.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "customers/accounts.h"

// Implementation notes.
// The name check compares with COLLATE NOCASE, the collation of the unique
// index itself, so it refuses exactly the names the index would refuse (ASCII
// letters folded, everything else compared as bytes). A service that still has
// accounts is not removed: its accounts would be left without the service
// whose name, icon and colour every list shows beside them.

namespace kv::customers {

namespace {

using http::Context;
using http::HttpError;
using http::Json;

struct ServiceBody {
  std::string name, icon, color, description;
  double default_price = 0;
};

const http::BodySchema<ServiceBody>& service_body() {
  static const auto schema = [] {
    http::TextRule name;
    name.required = true;
    name.trim = true;
    name.min_length = 1;
    name.max_length = 80;
    http::TextRule icon;
    icon.default_value = std::string(DEFAULT_SERVICE_ICON);
    icon.max_length = 40;
    http::TextRule color;
    color.default_value = std::string(DEFAULT_SERVICE_COLOR);
    color.trim = true;
    color.max_length = 20;
    color.check = [](std::string& v) -> std::optional<std::string> {
      if (v.empty()) v = DEFAULT_SERVICE_COLOR;
      return std::nullopt;
    };
    http::TextRule description;
    description.trim = true;
    description.max_length = 500;
    http::NumberRule price;
    price.ge = 0;
    return http::BodySchema<ServiceBody>()
        .text("name", &ServiceBody::name, name)
        .text("icon", &ServiceBody::icon, icon)
        .text("color", &ServiceBody::color, color)
        .text("description", &ServiceBody::description, description)
        .number("default_price", &ServiceBody::default_price, price);
  }();
  return schema;
}

// ---- Feature steps -------------------------------------------------------

// True when a service other than `exclude` has the name, ASCII case folded.
bool service_name_taken(store::Session& db, const std::string& name,
                         std::optional<int64_t> exclude = std::nullopt) {
  return db
      .scalar_int(
          "SELECT 1 FROM services WHERE name = ? COLLATE NOCASE AND (? IS NULL OR id <> ?) "
          "LIMIT 1",
          name, exclude, exclude)
      .has_value();
}

void require_service(store::Session& db, int64_t sid) {
  if (!db.scalar_int("SELECT 1 FROM services WHERE id = ?", sid))
    throw HttpError(404, "Servicio no encontrado");
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

Json list_services(store::Session& db) {
  Json out = Json::array();
  // Each count is a range of the (service_id, status) index: no grouping of
  // every subscription into a temporary table at each call.
  auto rows = db.cached_query(
      "SELECT s.id, s.name, s.icon, s.color, s.description, s.default_price, "
      "(SELECT COUNT(*) FROM subscriptions x WHERE x.service_id = s.id AND x.status = 'active'), "
      "(SELECT COUNT(*) FROM subscriptions x WHERE x.service_id = s.id) "
      "FROM services s ORDER BY s.name, s.id");
  SQLite::Statement& st = rows.st;
  while (st.executeStep()) {
    Json j;
    j["id"] = st.getColumn(0).getInt64();
    j["name"] = store::read_text(st.getColumn(1));
    j["icon"] =
        store::read_optional_text(st.getColumn(2)).value_or(std::string(DEFAULT_SERVICE_ICON));
    j["color"] =
        store::read_optional_text(st.getColumn(3)).value_or(std::string(DEFAULT_SERVICE_COLOR));
    j["description"] = store::read_text(st.getColumn(4));
    j["default_price"] = st.getColumn(5).isNull() ? 0.0 : st.getColumn(5).getDouble();
    j["active_count"] = st.getColumn(6).getInt64();
    j["total_count"] = st.getColumn(7).getInt64();
    out.push_back(std::move(j));
  }
  return out;
}

int64_t create_service(store::Session& db, const ServiceBody& b) {
  if (service_name_taken(db, b.name))
    throw HttpError(400, "Ya existe un servicio llamado " + quoted(b.name));
  db.exec(
      "INSERT INTO services (name, icon, color, description, default_price, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      b.name, b.icon, b.color, b.description, b.default_price, format_db_timestamp(utcnow()));
  const int64_t id = db.last_insert_id();
  db.commit();
  return id;
}

void change_service(store::Session& db, int64_t sid, const ServiceBody& b) {
  require_service(db, sid);
  if (service_name_taken(db, b.name, sid))
    throw HttpError(400, "Ya existe otro servicio llamado " + quoted(b.name));
  db.exec(
      "UPDATE services SET name = ?, icon = ?, color = ?, description = ?, default_price = ? "
      "WHERE id = ?",
      b.name, b.icon, b.color, b.description, b.default_price, sid);
  db.commit();
}

void delete_service(store::Session& db, int64_t sid) {
  require_service(db, sid);
  if (db.scalar_int("SELECT 1 FROM subscriptions WHERE service_id = ? LIMIT 1", sid))
    throw HttpError(400, "No se puede eliminar un servicio con suscripciones activas");
  if (db.scalar_int("SELECT 1 FROM service_accounts WHERE service_id = ? LIMIT 1", sid))
    throw HttpError(400,
                    "No se puede eliminar un servicio que tiene cuentas; elimina o mueve sus "
                    "cuentas primero");
  db.exec("DELETE FROM services WHERE id = ?", sid);
  db.commit();
}

// ---- Handlers --------------------------------------------------------------

Json list_handler(Context& ctx) { return list_services(ctx.db()); }

Json create_handler(Context& ctx) {
  const ServiceBody body = ctx.body(service_body());
  return Json{{"id", create_service(ctx.db(), body)}, {"success", true}};
}

Json change_handler(Context& ctx) {
  const ServiceBody body = ctx.body(service_body());
  change_service(ctx.db(), ctx.path_int("sid"), body);
  return Json{{"success", true}};
}

Json delete_handler(Context& ctx) {
  delete_service(ctx.db(), ctx.path_int("sid"));
  return Json{{"success", true}};
}

}  // namespace

void register_service_routes(http::Router& router) {
  router.get("/api/services", list_handler);
  router.post("/api/services", create_handler);
  router.put("/api/services/{sid}", change_handler);
  router.del("/api/services/{sid}", delete_handler);
}

}  // namespace kv::customers
