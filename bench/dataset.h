// The generated dataset of the list benchmarks: a fresh data directory holding
// a business of realistic size (clients, accounts spread over the seed
// catalogue, subscriptions in every status, invite links), inserted by plain
// SQL in one transaction. A few accounts carry encrypted credentials, so the
// list pays its decryption without the set-up paying a key derivation per row.
// Single-threaded set-up code; call before the server starts.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/clock.h"
#include "core/paths.h"
#include "store/engine.h"
#include "store/schema.h"
#include "store/session.h"

namespace kv::bench {

struct DatasetSize {
  int clients = 5000;
  int accounts = 300;
  int subscriptions = 12000;
  int accounts_with_credentials = 10;
  int invite_links_per_family_account = 5;
};

// Points the data directory at a new temporary folder, prepares the database
// and fills it. Returns the folder (the caller removes it).
inline std::filesystem::path make_dataset(const DatasetSize& size = {}) {
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("kavorin-lists-bench-{}", ::getpid());
  std::filesystem::remove_all(dir);
  store::reset_engine_for_test();
  set_data_dir_for_test(dir);
  store::init_db();

  const std::string today = format_date(local_today());
  store::Session db;
  const int64_t services = db.scalar_int("SELECT COUNT(*) FROM services").value_or(1);
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO clients (name, phone, email, whatsapp, phone_country, telegram, notes, active, "
      "created_at) SELECT 'Cliente ' || printf('%05d', i), '', 'c' || i || '@correo.cl', "
      "'+569' || printf('%08d', i), 'CL', '', '', i % 50 <> 0, '2024-01-01 10:00:00.000000' "
      "FROM n",
      size.clients);
  // Accounts cycle through the catalogue; two in three track a renewal date
  // between 20 days ago and 70 days ahead; one in five is a family plan.
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1), "
      "svc AS (SELECT id, row_number() OVER (ORDER BY id) - 1 AS k FROM services) "
      "INSERT INTO service_accounts (service_id, alias, account_email, account_password, "
      "access_url, access_token, invite_link, max_slots, model, monthly_cost, cost_cycle, "
      "renewal_date, notes, created_at) "
      "SELECT (SELECT id FROM svc WHERE k = i % ?), "
      "'Cuenta ' || printf('%03d', i), 'cuenta' || i || '@correo.cl', '', '', '', '', 30, "
      "CASE WHEN i % 5 = 0 THEN 'enlace' ELSE 'perfiles' END, 3000 + 100 * (i % 40), "
      "CASE i % 4 WHEN 0 THEN 'monthly' WHEN 1 THEN 'quarterly' WHEN 2 THEN 'semiannual' "
      "ELSE 'annual' END, "
      "CASE WHEN i % 3 = 2 THEN NULL ELSE date(?, (i % 90 - 20) || ' days') END, '', "
      "'2024-01-01 10:00:00.000000' FROM n",
      size.accounts, services, today);
  // Two in three subscriptions sit on an account (and its service); the others
  // spread over the whole catalogue. Seven in ten are active, two expelled,
  // one cancelled; end dates run from 15 days ago to 45 days ahead.
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1), "
      "placed AS (SELECT i, CASE WHEN i % 3 = 0 THEN NULL "
      "  ELSE (SELECT min(id) FROM service_accounts) + i % ? END AS account_id FROM n), "
      "svc AS (SELECT id, row_number() OVER (ORDER BY id) - 1 AS k FROM services) "
      "INSERT INTO subscriptions (client_id, service_id, account_id, profile_name, profile_pin, "
      "start_date, end_date, price, status, notes, created_at) "
      "SELECT (SELECT min(id) FROM clients) + i % ?, "
      "COALESCE((SELECT service_id FROM service_accounts WHERE id = account_id), "
      "  (SELECT id FROM svc WHERE k = i % ?)), "
      "account_id, 'Perfil ' || (i % 5 + 1), printf('%04d', i % 10000), date(?, '-30 days'), "
      "date(?, (i % 60 - 15) || ' days'), 2500 + 250 * (i % 8), "
      "CASE WHEN i % 10 < 7 THEN 'active' WHEN i % 10 < 9 THEN 'expelled' ELSE 'cancelled' END, "
      "'', '2024-01-01 10:00:00.000000' FROM placed",
      size.subscriptions, size.accounts, size.clients, services, today, today);
  db.exec(
      "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < ? - 1) "
      "INSERT INTO invite_links (account_id, link, status, subscription_id, used_at, created_at) "
      "SELECT a.id, 'https://familia.example/invite/' || a.id || '-' || n.k, "
      "CASE WHEN n.k < 2 THEN 'used' ELSE 'available' END, NULL, NULL, "
      "'2024-01-01 10:00:00.000000' FROM service_accounts a, n WHERE a.model = 'enlace'",
      size.invite_links_per_family_account);
  auto ids = db.query("SELECT id FROM service_accounts ORDER BY id LIMIT ?",
                      size.accounts_with_credentials);
  std::vector<int64_t> with_credentials;
  while (ids.executeStep()) with_credentials.push_back(ids.getColumn(0).getInt64());
  for (int64_t id : with_credentials) {
    const std::string password = fmt::format("clave-{}", id);
    const std::string token = fmt::format("token-{}", id);
    db.exec("UPDATE service_accounts SET account_password = ?, access_token = ? WHERE id = ?",
            store::Secret{password}, store::Secret{token}, id);
  }
  db.commit();
  return dir;
}

}  // namespace kv::bench
