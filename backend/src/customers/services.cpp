#include "customers/services.h"

#include <optional>

#include "core/clock.h"
#include "http/errors.h"
#include "store/schema.h"

// Implementation notes.
// The name check compares with COLLATE NOCASE, the collation of the unique
// index itself, so it refuses exactly the names the index would refuse (ASCII
// letters folded, everything else compared as bytes). A service that still has
// accounts is not removed: its accounts would be left without the service
// whose name, icon and colour every list shows beside them.

namespace kv::customers {

namespace {

using http::HttpError;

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

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

void require_service(store::Session& db, int64_t service_id) {
  if (!db.scalar_int("SELECT 1 FROM services WHERE id = ?", service_id))
    throw HttpError(404, "Servicio no encontrado");
}

std::vector<Service> list_services(store::Session& db) {
  // Each count is a range of the (service_id, status) index: no grouping of
  // every subscription into a temporary table at each call.
  auto rows = db.cached_query(
      "SELECT s.id AS id, s.name AS name, s.icon AS icon, s.color AS color, "
      "s.description AS description, s.default_price AS default_price, "
      "(SELECT COUNT(*) FROM subscriptions x WHERE x.service_id = s.id AND x.status = 'active') "
      "AS active_count, "
      "(SELECT COUNT(*) FROM subscriptions x WHERE x.service_id = s.id) AS total_count "
      "FROM services s ORDER BY s.name, s.id");
  SQLite::Statement& st = rows.st;
  std::vector<Service> out;
  while (st.executeStep()) {
    Service s;
    s.id = st.getColumn("id").getInt64();
    s.name = store::read_text(st.getColumn("name"));
    s.icon = store::read_optional_text(st.getColumn("icon"))
                 .value_or(std::string(store::DEFAULT_SERVICE_ICON));
    s.color = store::read_optional_text(st.getColumn("color"))
                  .value_or(std::string(store::DEFAULT_SERVICE_COLOR));
    s.description = store::read_text(st.getColumn("description"));
    const SQLite::Column price = st.getColumn("default_price");
    s.default_price = price.isNull() ? 0.0 : price.getDouble();
    s.active_count = st.getColumn("active_count").getInt64();
    s.total_count = st.getColumn("total_count").getInt64();
    out.push_back(std::move(s));
  }
  return out;
}

int64_t create_service(store::Session& db, const ServiceFields& f) {
  if (service_name_taken(db, f.name))
    throw HttpError(400, "Ya existe un servicio llamado " + quoted(f.name));
  db.exec(
      "INSERT INTO services (name, icon, color, description, default_price, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      f.name, f.icon, f.color, f.description, f.default_price, format_db_timestamp(utcnow()));
  return db.last_insert_id();
}

void change_service(store::Session& db, int64_t service_id, const ServiceFields& f) {
  require_service(db, service_id);
  if (service_name_taken(db, f.name, service_id))
    throw HttpError(400, "Ya existe otro servicio llamado " + quoted(f.name));
  db.exec(
      "UPDATE services SET name = ?, icon = ?, color = ?, description = ?, default_price = ? "
      "WHERE id = ?",
      f.name, f.icon, f.color, f.description, f.default_price, service_id);
}

void delete_service(store::Session& db, int64_t service_id) {
  require_service(db, service_id);
  if (db.scalar_int("SELECT 1 FROM subscriptions WHERE service_id = ? LIMIT 1", service_id))
    throw HttpError(400, "No se puede eliminar un servicio con suscripciones activas");
  if (db.scalar_int("SELECT 1 FROM service_accounts WHERE service_id = ? LIMIT 1", service_id))
    throw HttpError(400,
                    "No se puede eliminar un servicio que tiene cuentas; elimina o mueve sus "
                    "cuentas primero");
  db.exec("DELETE FROM services WHERE id = ?", service_id);
}

}  // namespace kv::customers
