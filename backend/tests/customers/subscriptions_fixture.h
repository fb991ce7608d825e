// A server with a fixed clock (local time UTC-3, today 2024-05-10) and small
// helpers that write the records the subscription and payment tests start
// from with plain SQL.
#pragma once

#include <cstdlib>
#include <string>

#include "core/clock.h"
#include "core/testing.h"
#include "messaging/notification_queue.h"
#include "store/session.h"
#include "support/sql_rows.h"
#include "support/test_server.h"

namespace kv::testing {

// The helpers skip the checks of the routes, so tests can set up states such as an account filled
// past its slots. Names, dates and statuses are pasted into the SQL text and must not contain a
// single quote.
class SubscriptionsFixture : public ServerTest, protected SqlRows {
 protected:
  // Minutes to add to UTC to get local time.
  static constexpr std::chrono::minutes OFFSET{-180};

  // Turns a local time into UTC by subtracting the negative offset: 10:00 becomes 13:00.
  static Timestamp local_time(int y, unsigned mo, unsigned d, int h, int mi = 0) {
    return make_timestamp(y, mo, d, h, mi) - OFFSET;
  }

  // Fills client_ and service_, which add_subscription uses by default, so a derived SetUp has to
  // call this before adding rows.
  void SetUp() override {
    ServerTest::SetUp();
    clock_ = std::make_shared<FakeClock>(local_time(2024, 5, 10, 10), OFFSET);
    set_clock_for_test(clock_);
    client_ = add_client("Ana");
    service_ = add_service("Cine Prueba");
  }

  // Returns the first value of the query, whatever it selects, and 0 when there is none.
  int64_t count(const std::string& sql) {
    store::Session db(store::SessionMode::Read);
    return db.scalar_int(sql).value_or(0);
  }

  // Passing active as false makes what the tests treat as a deleted client.
  int64_t add_client(const std::string& name, bool active = true) {
    return insert(
        "INSERT INTO clients (name, whatsapp, phone_country, active, created_at) VALUES ('" + name +
        "', '+569" + std::to_string(std::rand() % 100000000) + "', 'CL', " + (active ? "1" : "0") +
        ", '2024-01-01 00:00:00.000000')");
  }
  int64_t add_service(const std::string& name) {
    return insert("INSERT INTO services (name, icon, color) VALUES ('" + name +
                  "', '🎬', '#123456')");
  }
  int64_t add_account(int64_t service, const std::string& alias, int max_slots,
                      const std::string& model = "perfiles", const std::string& email = "") {
    return insert(
        "INSERT INTO service_accounts (service_id, alias, account_email, account_password, "
        "access_url, access_token, max_slots, model, monthly_cost, cost_cycle) VALUES (" +
        std::to_string(service) + ", '" + alias + "', '" + email + "', '', '', '', " +
        std::to_string(max_slots) + ", '" + model + "', 0, 'monthly')");
  }
  // Start date, price and service are fixed; without a client the subscription belongs to client_.
  int64_t add_subscription(const std::string& end_date, const std::string& status = "active",
                           std::optional<int64_t> account = std::nullopt,
                           std::optional<int64_t> client = std::nullopt) {
    return insert(
        "INSERT INTO subscriptions (client_id, service_id, account_id, profile_name, profile_pin, "
        "start_date, end_date, price, status, notes, created_at) VALUES (" +
        std::to_string(client.value_or(client_)) + ", " + std::to_string(service_) + ", " +
        (account ? std::to_string(*account) : "NULL") + ", '', '', '2024-04-10', '" + end_date +
        "', 5000, '" + status + "', '', '2024-04-10 12:00:00.000000')");
  }

  // Kept so that a test can move the time while the server runs.
  std::shared_ptr<FakeClock> clock_;
  int64_t client_ = 0;
  int64_t service_ = 0;
};

}  // namespace kv::testing
