// The fixture of the client, service and account route tests: the real server
// on a fresh database, "today" fixed at 2024-05-10 local time (a UTC instant
// that already falls on the 11th, so a UTC "today" would be caught), and rows
// inserted by plain SQL for the cases the routes cannot build themselves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/testing.h"
#include "crypto/field_cipher.h"
#include "store/session.h"
#include "support/sql_rows.h"
#include "support/test_server.h"
#include "core/paths.h"

namespace kv::testing {

// The add_ helpers write straight to the tables through insert, so no route rule checks their
// values: a caller can build deleted clients, overdue or expelled subscriptions and accounts
// without a service. Each hands back what insert returns, which the tests use as the new row's id.
class CatalogueTest : public ServerTest, protected SqlRows {
 protected:
  void SetUp() override {
    // 02:00 UTC on 11 May less 240 minutes is 22:00 on 10 May, the day today() gives. Clock and
    // passphrase are set before the base SetUp, so whatever it starts already finds them.
    set_clock_for_test(std::make_shared<FakeClock>(make_timestamp(2024, 5, 11, 2, 0, 0),
                                                   std::chrono::minutes{-240}));
    kv::set_env(crypto::PASSPHRASE_ENV, "catalogue-test-passphrase");
    ServerTest::SetUp();
  }
  // Reverse order of SetUp: the passphrase stays in place until the base class has finished.
  void TearDown() override {
    ServerTest::TearDown();
    kv::unset_env(crypto::PASSPHRASE_ENV);
  }

  // A constant, not read from the clock, so it must change together with the instant in SetUp.
  static Date today() { return make_date(2024, 5, 10); }
  // Today plus `days`, as a stored date.
  static std::string day(int days) { return format_date(today() + std::chrono::days{days}); }

  // The name is bound twice, as typed and for name_key, which SQL derives with kv_spanish_key.
  // With active false the row stands for a deleted client.
  int64_t add_client(const std::string& name, const std::string& whatsapp = "",
                     bool active = true) {
    return insert(
        "INSERT INTO clients (name, phone, email, whatsapp, phone_country, telegram, notes, "
        "active, created_at, name_key) VALUES (?, '', '', ?, 'CL', '', '', ?, "
        "'2024-01-02 03:04:05.000000', kv_spanish_key(?))",
        name, whatsapp, active, name);
  }
  // The subscription detail test compares this icon and color literally.
  int64_t add_service(const std::string& name) {
    return insert(
        "INSERT INTO services (name, icon, color, description, default_price, created_at) "
        "VALUES (?, '🎬', '#112233', '', 0, '2024-01-02 03:04:05.000000')",
        name);
  }
  int64_t add_account(std::optional<int64_t> service_id, const std::string& alias,
                      int64_t max_slots = 4, double cost = 0, const std::string& cycle = "monthly",
                      std::optional<std::string> renewal = std::nullopt) {
    return insert(
        "INSERT INTO service_accounts (service_id, alias, account_email, account_password, "
        "access_url, access_token, invite_link, max_slots, model, monthly_cost, cost_cycle, "
        "renewal_date, notes, created_at) VALUES (?, ?, '', '', '', '', '', ?, 'perfiles', ?, ?, "
        "?, "
        "'', '2024-01-02 03:04:05.000000')",
        service_id, alias, max_slots, cost, cycle, renewal);
  }
  // The bound order differs from the parameter order: the statement takes end_date, price and then
  // status, while callers pass status, end_date and price.
  int64_t add_subscription(int64_t client_id, std::optional<int64_t> service_id,
                           std::optional<int64_t> account_id, const std::string& status,
                           const std::string& end_date, double price = 0) {
    return insert(
        "INSERT INTO subscriptions (client_id, service_id, account_id, profile_name, profile_pin, "
        "start_date, end_date, price, status, notes, created_at) VALUES (?, ?, ?, '', '', "
        "'2024-01-01', ?, ?, ?, '', '2024-01-02 03:04:05.000000')",
        client_id, service_id, account_id, end_date, price, status);
  }
  int64_t add_invite_link(int64_t account_id, const std::string& status) {
    return insert(
        "INSERT INTO invite_links (account_id, link, status, created_at) VALUES (?, "
        "'https://family.example/join', ?, '2024-01-02 03:04:05.000000')",
        account_id, status);
  }
  // Noon on 10 May falls on the fixture's today both in UTC and at its offset, where it is 08:00.
  int64_t add_notification(int64_t subscription_id, std::optional<int64_t> account_id) {
    return insert(
        "INSERT INTO notification_logs (subscription_id, account_id, type, message, status, "
        "created_at) VALUES (?, ?, 'renewal', 'hola', 'pending', '2024-05-10 12:00:00.000000')",
        subscription_id, account_id);
  }
};

}  // namespace kv::testing
