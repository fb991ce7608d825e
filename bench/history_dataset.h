// The generated dataset of the insights benchmarks: three years of a business
// (clients with Spanish names, accounts over the seed catalogue with every
// cost cycle, subscriptions of one month to one year started evenly over the
// three years, payments spread over the same years), plus one early month
// that holds exactly `small_month_subscriptions` subscriptions, the yardstick
// of the report's memory. Inserted by plain SQL in one transaction; the
// full-text table fills through its triggers. Single-threaded set-up code;
// call before the server starts.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "account_rows.h"
#include "core/clock.h"
#include "core/paths.h"
#include "jobs/testing.h"
#include "store/engine.h"
#include "store/schema.h"
#include "store/session.h"
#include "jobs/process.h"

namespace kv::bench {

struct HistorySize {
  int clients = 10000;
  int accounts = 300;
  int subscriptions = 25000;  // the small month's included
  int payments = 200000;      // one per small-month subscription included
  int days = 1095;
  int small_month_subscriptions = 100;
  int pending_notifications = 300;
};

// The first day of the early month (four years before today's month).
inline Date small_month_first() {
  const std::chrono::year_month_day t{local_today()};
  return Date{(t.year() - std::chrono::years{4}) / t.month() / 1};
}

inline constexpr const char* FIRST_NAMES =
    R"(["Ana","María","José","Juan","Luis","Carmen","Pedro","Rosa","Jorge","Camila","Diego",
        "Valentina","Francisco","Javiera","Matías","Catalina","Sebastián","Fernanda","Tomás",
        "Daniela","Benjamín","Constanza","Vicente","Antonia","Cristóbal","Ignacia","Felipe",
        "Isidora","Joaquín","Martina","Ricardo","Paula","Andrés","Sofía","Héctor","Lucía",
        "Nicolás","Florencia","Álvaro","Trinidad"])";
inline constexpr const char* LAST_NAMES =
    R"(["González","Muñoz","Rojas","Díaz","Pérez","Soto","Contreras","Silva","Martínez",
        "Sepúlveda","Morales","Rodríguez","López","Fuentes","Hernández","Torres","Araya",
        "Flores","Espinoza","Valenzuela","Castillo","Tapia","Reyes","Gutiérrez","Castro",
        "Pizarro","Álvarez","Vásquez","Sánchez","Fernández","Ramírez","Carrasco","Gómez",
        "Cortés","Herrera","Núñez","Jara","Vergara","Rivera","Figueroa"])";

// Points the data directory at a new temporary folder, prepares the database
// and fills it. Returns the folder (the caller removes it).
inline std::filesystem::path make_history_dataset(const HistorySize& size = {}) {
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("kavorin-insights-bench-{}", ::getpid());
  std::filesystem::remove_all(dir);
  restart_store_for_test(kv::jobs::Process::current());
  set_data_dir_for_test(dir);
  store::init_db();

  const std::string today = format_date(local_today());
  const std::string small_first = format_date(small_month_first());
  store::Session db;
  const int64_t services = db.scalar_int("SELECT COUNT(*) FROM services").value_or(1);
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
      "INSERT INTO clients (name, phone, email, whatsapp, phone_country, telegram, notes, active, "
      "created_at) SELECT (SELECT value FROM json_each(?) WHERE key = i % 40) || ' ' || "
      "(SELECT value FROM json_each(?3) WHERE key = (i / 40) % 40) || ' ' || "
      "(SELECT value FROM json_each(?3) WHERE key = (i / 7 + i) % 40), '', "
      "'c' || i || '@correo.cl', '+569' || printf('%08d', i), 'CL', '', '', i % 50 <> 0, "
      "'2023-01-01 10:00:00.000000' FROM n",
      size.clients, FIRST_NAMES, LAST_NAMES);
  db.exec(
      INSERT_ACCOUNTS_HEAD +
          "SELECT (SELECT id FROM svc WHERE k = i % ?), 'Cuenta ' || printf('%03d', i), "
          "'cuenta' || i || '@correo.cl', '', '', '', '', 30, 'perfiles', 3000 + 100 * (i % 40), " +
          ACCOUNT_CYCLE_AND_RENEWAL + "'2023-01-01 10:00:00.000000' FROM n",
      size.accounts, services, today);
  // The first `small_month_subscriptions` lie within the early month; the
  // others start evenly over the last `days` days and last 30 days (seven in
  // ten), 90, 180 or 365. Those already over are cancelled or expelled, the
  // others mostly active. Two in three sit on an account.
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1), "
      "base AS (SELECT i, i - ?2 AS k, "
      "  CASE WHEN i < ?2 THEN date(?3, '+' || (i % 10) || ' days') "
      "  ELSE date(?4, '-' || ?5 || ' days', '+' || ((i - ?2) * ?5 / (? - ?2)) || ' days') END AS "
      "s, "
      "  CASE WHEN i < ?2 THEN 15 WHEN (i - ?2) % 20 < 14 THEN 30 WHEN (i - ?2) % 20 < 17 THEN 90 "
      "  WHEN (i - ?2) % 20 < 19 THEN 180 ELSE 365 END AS len FROM n), "
      "placed AS (SELECT *, date(s, '+' || len || ' days') AS e, "
      "  CASE WHEN k % 3 = 0 THEN NULL "
      "  ELSE (SELECT min(id) FROM service_accounts) + abs(k) % ? END AS account_id FROM base), "
      "svc AS (SELECT id, row_number() OVER (ORDER BY id) - 1 AS r FROM services) "
      "INSERT INTO subscriptions (client_id, service_id, account_id, profile_name, profile_pin, "
      "start_date, end_date, price, status, notes, created_at) "
      "SELECT (SELECT min(id) FROM clients) + (i * 7) % ?, "
      "COALESCE((SELECT service_id FROM service_accounts WHERE id = account_id), "
      "  (SELECT id FROM svc WHERE r = abs(k) % ?)), "
      "account_id, 'Perfil ' || (i % 5 + 1), printf('%04d', i % 10000), s, e, "
      "(2500 + 250 * (abs(k) % 8)) * len / 30, "
      "CASE WHEN i < ?2 THEN 'cancelled' WHEN e < ?4 THEN "
      "  (CASE WHEN k % 5 = 0 THEN 'expelled' ELSE 'cancelled' END) "
      "  WHEN k % 10 = 0 THEN 'expelled' ELSE 'active' END, "
      "'', s || ' 10:00:00.000000' FROM placed",
      size.subscriptions, size.small_month_subscriptions, small_first, today, size.days,
      size.subscriptions, size.accounts, size.clients, services);
  // One payment on each small-month subscription; the others spread evenly
  // over the last `days` days, each on a subscription taken in a fixed stride.
  db.exec(
      "WITH RECURSIVE n(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM n WHERE j < ? - 1), "
      "first_sub AS (SELECT min(id) AS id FROM subscriptions) "
      "INSERT INTO payments (subscription_id, amount, method, notes, paid_at) "
      "SELECT CASE WHEN j < ?2 THEN first_sub.id + j "
      "  ELSE first_sub.id + ?2 + ((j - ?2) * 7919) % (?3 - ?2) END, "
      "2500 + 250 * (j % 8), "
      "CASE j % 3 WHEN 0 THEN 'efectivo' WHEN 1 THEN 'transferencia' "
      "ELSE 'online:mercadopago' END, '', "
      "CASE WHEN j < ?2 THEN (SELECT start_date FROM subscriptions WHERE id = first_sub.id + j) "
      "  || ' 15:00:00.000000' "
      "ELSE strftime('%Y-%m-%d %H:%M:%S', ?4, '-' || ?5 || ' days', "
      "  '+' || ((j - ?2) * (?5 * 86400 - 1) / (?1 - ?2)) || ' seconds') || '.000000' END "
      "FROM n, first_sub",
      size.payments, size.small_month_subscriptions, size.subscriptions, today, size.days);
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
      "INSERT INTO notification_logs (subscription_id, account_id, type, message, status, "
      "created_at) SELECT (SELECT max(id) FROM subscriptions) - i, NULL, 'renewal', '', "
      "'pending', '2023-01-01 10:00:00.000000' FROM n",
      size.pending_notifications);
  db.commit();
  return dir;
}

}  // namespace kv::bench
