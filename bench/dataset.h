// The generated datasets of the benchmarks, each in a fresh data directory
// prepared by the program's own init_db and filled by plain SQL in one
// transaction.
//
// make_dataset: a business of realistic size (5,000 clients, 300 accounts
// over the seed catalogue, 12,000 subscriptions in every status, 25,000
// payments, 1,000 notifications, invite links), every encrypted column
// holding real values. Those values are written as an installation before
// epochs wrote them, each with a salt of its own (an explicit passphrase equal
// to the internal one gives a fresh salt), encrypted in parallel.
//
// make_daily_check_dataset: N active subscriptions over 300 such accounts
// whose end dates make 13 in 100 due for a reminder and 7 in 100 due for
// expulsion (or, for a backlog, `lapsed_percent` lapsed days ago).
//
// Single-threaded set-up code; call before any server starts.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "account_rows.h"
#include "core/clock.h"
#include "core/paths.h"
#include "crypto/field_cipher.h"
#include "jobs/testing.h"
#include "store/engine.h"
#include "store/schema.h"
#include "store/session.h"
#include "jobs/process.h"

namespace kv::bench {

inline constexpr const char* PASSPHRASE = "bench-passphrase";

struct DatasetSize {
  int clients = 5000;
  int accounts = 300;
  int subscriptions = 12000;
  int payments = 25000;
  int notifications = 1000;
  int invite_links_per_family_account = 5;
};

// The stored forms of `plains`, each with a salt of its own, on every core.
inline std::vector<std::string> encrypt_one_salt_each(const std::vector<std::string>& plains) {
  std::vector<std::string> out(plains.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < plains.size();) out[i] = crypto::encrypt(plains[i], PASSPHRASE);
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
    threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  return out;
}

// Points the data directory at a new temporary folder named after `tag` and
// prepares an empty database there. Returns the folder (the caller removes it).
inline std::filesystem::path fresh_data_dir(const std::string& tag) {
  ::setenv(crypto::PASSPHRASE_ENV, PASSPHRASE, 1);
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("kavorin-bench-{}-{}", tag, ::getpid());
  std::filesystem::remove_all(dir);
  restart_store_for_test(kv::jobs::Process::current());
  restart_crypto_for_test(kv::jobs::Process::current());
  set_data_dir_for_test(dir);
  store::init_db();
  return dir;
}

// 300 accounts over the catalogue, every one with a password, a token and
// (family plans) an invite link of its own salt.
inline void insert_accounts(store::Session& db, int accounts, const std::string& today) {
  const int64_t services = db.scalar_int("SELECT COUNT(*) FROM services").value_or(1);
  // Two in three track a renewal date between 20 days ago and 70 days ahead;
  // one in five is a family plan.
  db.exec(INSERT_ACCOUNTS_HEAD +
              "SELECT (SELECT id FROM svc WHERE k = i % ?), "
              "'Cuenta ' || printf('%03d', i), 'cuenta' || i || '@correo.cl', '', "
              "'https://panel.example/' || i, '', '', 60, "
              "CASE WHEN i % 5 = 0 THEN 'enlace' ELSE 'perfiles' END, 3000 + 100 * (i % 40), " +
              ACCOUNT_CYCLE_AND_RENEWAL + "'2024-01-01 10:00:00.000000' FROM n",
          accounts, services, today);
  std::vector<int64_t> ids;
  std::vector<std::string> plains;
  {
    auto st = db.query("SELECT id, model FROM service_accounts ORDER BY id");
    while (st.executeStep()) {
      const int64_t id = st.getColumn(0).getInt64();
      ids.push_back(id);
      plains.push_back(fmt::format("clave-{}-Xy9", id));
      plains.push_back(fmt::format("token-{}-abcdef", id));
      plains.push_back(st.getColumn(1).getString() == "enlace"
                           ? fmt::format("https://familia.example/plan/{}", id)
                           : "");
    }
  }
  const std::vector<std::string> stored = encrypt_one_salt_each(plains);
  for (size_t i = 0; i < ids.size(); ++i)
    db.exec(
        "UPDATE service_accounts SET account_password = ?, access_token = ?, invite_link = ? "
        "WHERE id = ?",
        stored[3 * i], stored[3 * i + 1], stored[3 * i + 2], ids[i]);
}

inline std::filesystem::path make_dataset(const DatasetSize& size = {}) {
  const auto dir = fresh_data_dir("lists");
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
  // The key the program writes with every name.
  db.exec("UPDATE clients SET name_key = kv_spanish_key(name)");
  insert_accounts(db, size.accounts, today);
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
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
      "INSERT INTO payments (subscription_id, amount, method, notes, paid_at) "
      "SELECT (SELECT min(id) FROM subscriptions) + (i * 7) % ?, 2500 + 250 * (i % 8), "
      "CASE WHEN i % 3 = 0 THEN 'transferencia' ELSE 'efectivo' END, '', "
      "strftime('%Y-%m-%d %H:%M:%f000', '2024-01-01', '+' || (i * 97 % 31536000) || ' seconds') "
      "FROM n",
      size.payments, size.subscriptions);
  // Family-plan links.
  std::vector<std::pair<int64_t, std::string>> links;
  {
    auto st = db.query("SELECT id FROM service_accounts WHERE model = 'enlace' ORDER BY id");
    while (st.executeStep())
      for (int k = 0; k < size.invite_links_per_family_account; ++k)
        links.emplace_back(
            st.getColumn(0).getInt64(),
            fmt::format("https://familia.example/invite/{}-{}", st.getColumn(0).getInt64(), k));
  }
  std::vector<std::string> plains;
  for (const auto& l : links) plains.push_back(l.second);
  for (int i = 0; i < size.notifications; ++i)
    plains.push_back(fmt::format(
        "⏰ Hola *Cliente {:05d}*, tu suscripción vence pronto. Perfil: Perfil {} PIN: {:04d}. "
        "Responde a este mensaje para renovar.",
        i + 1, i % 5 + 1, i));
  const std::vector<std::string> stored = encrypt_one_salt_each(plains);
  for (size_t i = 0; i < links.size(); ++i)
    db.exec(
        "INSERT INTO invite_links (account_id, link, status, subscription_id, used_at, "
        "created_at) VALUES (?, ?, ?, NULL, NULL, '2024-01-01 10:00:00.000000')",
        links[i].first, stored[i], i % 5 < 2 ? "used" : "available");
  const int64_t first_sub = db.scalar_int("SELECT min(id) FROM subscriptions").value_or(1);
  for (int i = 0; i < size.notifications; ++i)
    db.exec(
        "INSERT INTO notification_logs (subscription_id, account_id, type, message, status, "
        "created_at, sent_at) VALUES (?, NULL, ?, ?, ?, "
        "strftime('%Y-%m-%d %H:%M:%f000', '2024-06-01', '+' || ? || ' minutes'), NULL)",
        first_sub + (i * 13) % size.subscriptions, i % 4 == 0 ? "renewal" : "reminder_3d",
        stored[links.size() + i], i % 3 == 0 ? "sent" : "pending", i * 37);
  db.commit();
  return dir;
}

// `subscriptions` active subscriptions on 300 accounts whose secrets carry a
// salt each. Per 100: 13 due for a reminder (in 3 days or tomorrow),
// then `lapsed_percent` lapsed 2 to 6 days ago (expelled by the run), the
// rest ending 10 or more days ahead.
inline std::filesystem::path make_daily_check_dataset(int subscriptions, int lapsed_percent = 7) {
  const auto dir = fresh_data_dir(fmt::format("daily-{}-{}", subscriptions, lapsed_percent));
  const std::string today = format_date(local_today());
  store::Session db;
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
      "INSERT INTO clients (name, whatsapp, phone_country, active, created_at) "
      "SELECT 'Cliente ' || i, '+5691' || printf('%07d', i), 'CL', 1, "
      "'2024-01-01 00:00:00.000000' FROM n");
  insert_accounts(db, 300, today);
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
      "INSERT INTO subscriptions (client_id, service_id, account_id, profile_name, profile_pin, "
      "start_date, end_date, price, status, notes, created_at) "
      "SELECT (SELECT min(id) FROM clients) + i % 5000, a.service_id, a.id, "
      "'Perfil ' || (i % 5), '1234', date(?, '-30 days'), "
      "CASE WHEN i % 100 < 13 THEN date(?, CASE i % 2 WHEN 0 THEN '+3 days' ELSE '+1 day' END) "
      "WHEN i % 100 < 13 + ? THEN date(?, '-' || (2 + i % 5) || ' days') "
      "ELSE date(?, '+' || (10 + i % 200) || ' days') END, 5000, 'active', '', "
      "'2024-01-01 00:00:00.000000' FROM n "
      "JOIN service_accounts a ON a.id = (SELECT min(id) FROM service_accounts) + i % 300",
      subscriptions, today, today, lapsed_percent, today, today);
  db.commit();
  return dir;
}

// Puts a daily-check dataset back as it was before a run.
inline void undo_daily_check() {
  store::Session db;
  db.exec("DELETE FROM notification_logs");
  db.exec("UPDATE subscriptions SET status = 'active' WHERE status <> 'active'");
  db.commit();
}

}  // namespace kv::bench
