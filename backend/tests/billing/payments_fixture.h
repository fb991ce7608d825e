// The fixture of the payment tests: the real server on a fresh database, a
// fake Mercado Pago API that the gateway is pointed at (its token stored in
// the settings), "today" fixed at 2024-05-10 local time (UTC-4, 10:00), and
// rows written by plain SQL.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/testing.h"
#include "store/session.h"
#include "store/settings.h"
#include "support/fake_mercadopago.h"
#include "support/sql_rows.h"
#include "support/test_server.h"

namespace kv::testing {

// Members are constructed before SetUp runs, so the environment already points at the fake API
// when the server starts.
class PaymentsFixture : public ServerTest, protected SqlRows {
 protected:
  static constexpr std::chrono::minutes OFFSET{-240};

  // The base class goes first, because the setting and the rows below need its database. Every
  // test then has one service and one client to hang subscriptions on.
  void SetUp() override {
    ServerTest::SetUp();
    clock_ = std::make_shared<FakeClock>(make_timestamp(2024, 5, 10, 14), OFFSET);
    set_clock_for_test(clock_);
    store_setting("payment.mp_access_token", FakeMercadoPago::TOKEN);
    service_ =
        insert("INSERT INTO services (name, icon, color) VALUES ('Cine Prueba', '🎬', '#123')");
    client_ = add_client("Ana");
  }

  // Repeats the date given to the clock in SetUp; the two must change together.
  static Date today() { return make_date(2024, 5, 10); }
  // Counts from today, with negative numbers in the past: day(-1) is 9 May and day(30) is 9 June
  // 2024.
  static std::string day(int days) { return format_date(today() + std::chrono::days{days}); }

  int64_t add_client(const std::string& name) {
    return insert(
        "INSERT INTO clients (name, whatsapp, phone_country, active, created_at) "
        "VALUES (?, '+56911112222', 'CL', 1, '2024-01-01 00:00:00.000000')",
        name);
  }
  int64_t add_account(const std::string& alias, const std::string& model, int64_t max_slots = 4) {
    return insert(
        "INSERT INTO service_accounts (service_id, alias, account_email, account_password, "
        "access_url, access_token, max_slots, model, monthly_cost, cost_cycle) "
        "VALUES (?, ?, 'cuenta@cine.cl', '', '', '', ?, ?, 0, 'monthly')",
        service_, alias, max_slots, model);
  }
  // Without a client the subscription belongs to client_; without an account it is tied to none.
  int64_t add_subscription(const std::string& end_date, double price = 5000,
                           const std::string& status = "active",
                           std::optional<int64_t> account = std::nullopt,
                           std::optional<int64_t> client = std::nullopt) {
    return insert(
        "INSERT INTO subscriptions (client_id, service_id, account_id, profile_name, profile_pin, "
        "start_date, end_date, price, status, notes, created_at) "
        "VALUES (?, ?, ?, '', '', '2024-04-10', ?, ?, ?, '', '2024-04-10 12:00:00.000000')",
        client.value_or(client_), service_, account, end_date, price, status);
  }
  // The reference lands in external_id. By default the link was created at 13:00, an hour before
  // the fixed clock's 14:00 UTC.
  int64_t add_link(int64_t sid, const std::string& reference, const std::string& status = "pending",
                   const std::string& created_at = "2024-05-10 13:00:00.000000",
                   double amount = 5000) {
    return insert(
        "INSERT INTO payment_links (subscription_id, gateway, amount, currency, link_url, status, "
        "external_id, created_at) VALUES (?, 'mercadopago', ?, 'CLP', 'https://mp.test/x', ?, ?, "
        "?)",
        sid, amount, status, reference, created_at);
  }

  // Must stay declared before api_url_, whose initializer calls mp_.url(). Destruction runs in
  // reverse, so the address override ends before the fake goes away.
  FakeMercadoPago mp_;
  ScopedEnv api_url_{"KAVORIN_MP_API_URL", mp_.url()};
  // Given no value, so that a token or secret set on the machine running the tests cannot
  // influence them.
  ScopedEnv env_token_{"MP_ACCESS_TOKEN", std::nullopt};
  ScopedEnv env_secret_{"MP_WEBHOOK_SECRET", std::nullopt};
  std::shared_ptr<FakeClock> clock_;
  int64_t service_ = 0;
  int64_t client_ = 0;
};

}  // namespace kv::testing
