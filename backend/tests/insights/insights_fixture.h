// The fixture of the insights tests: the real server on a fresh database with
// a fixed clock (local time UTC-3, a Chilean summer; today set per test) and
// helpers that write records with plain SQL. ZoneTest runs the same with the
// machine's zone set to America/Santiago, whose offset changes during the year.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/testing.h"
#include "store/session.h"
#include "support/sql_rows.h"
#include "support/test_server.h"
#include "support/time_zone.h"

namespace kv::testing {

class InsightsTest : public ServerTest, protected SqlRows {
 protected:
  static constexpr std::chrono::minutes OFFSET{-180};

  void SetUp() override {
    ServerTest::SetUp();
    set_today(make_date(2024, 5, 10));
    service_ = add_service("Cine");
    client_ = add_client("Ana");
  }

  // Today becomes `day`, at 10:00 local time.
  virtual void set_today(Date day) {
    set_clock_for_test(
        std::make_shared<FakeClock>(Timestamp{day} + std::chrono::hours{10} - OFFSET, OFFSET));
  }

  // The stored (UTC) form of a local wall-clock time.
  virtual std::string paid_local(int y, unsigned mo, unsigned d, int h, int mi = 0) {
    return format_db_timestamp(make_timestamp(y, mo, d, h, mi) - OFFSET);
  }

  int64_t add_client(const std::string& name, bool active = true) {
    return insert(
        "INSERT INTO clients (name, phone, email, whatsapp, phone_country, telegram, notes, "
        "active, created_at) VALUES (?, '', '', ?, 'CL', '', '', ?, '2024-01-01 00:00:00.000000')",
        name, "+5691234" + std::to_string(++phones_), active);
  }
  int64_t add_service(const std::string& name) {
    return insert(
        "INSERT INTO services (name, icon, color, description, default_price, created_at) "
        "VALUES (?, '🎬', '#112233', '', 0, '2024-01-01 00:00:00.000000')",
        name);
  }
  int64_t add_account(double cost, const std::string& cycle = "monthly",
                      std::optional<std::string> renewal = std::nullopt,
                      std::optional<int64_t> service = std::nullopt,
                      const std::string& alias = "Cuenta") {
    return insert(
        "INSERT INTO service_accounts (service_id, alias, account_email, account_password, "
        "access_url, access_token, invite_link, max_slots, model, monthly_cost, cost_cycle, "
        "renewal_date, notes, created_at) VALUES (?, ?, '', '', '', '', '', 4, 'perfiles', ?, ?, "
        "?, '', '2024-01-01 00:00:00.000000')",
        service.value_or(service_), alias, cost, cycle, renewal);
  }
  struct Sub {
    std::string start = "2024-05-01";
    std::string end = "2024-05-31";
    double price = 5000;
    std::string status = "active";
    std::optional<int64_t> account;
    std::optional<int64_t> client;
    std::optional<int64_t> service;
  };
  int64_t add_subscription(const Sub& s) {
    return insert(
        "INSERT INTO subscriptions (client_id, service_id, account_id, profile_name, profile_pin, "
        "start_date, end_date, price, status, notes, created_at) VALUES (?, ?, ?, '', '', ?, ?, ?, "
        "?, '', '2024-01-01 00:00:00.000000')",
        s.client.value_or(client_), s.service.value_or(service_), s.account, s.start, s.end,
        s.price, s.status);
  }
  // A payment at a stored (UTC) timestamp.
  int64_t add_payment(std::optional<int64_t> subscription, double amount,
                      const std::string& paid_at, const std::string& method = "efectivo") {
    return insert(
        "INSERT INTO payments (subscription_id, amount, method, notes, paid_at) "
        "VALUES (?, ?, ?, '', ?)",
        subscription, amount, method, paid_at);
  }

  int64_t service_ = 0, client_ = 0;

 private:
  int phones_ = 0;
};

// The same fixture under TZ=America/Santiago, with local times turned into
// instants through the zone's own rules.
class ZoneTest : public InsightsTest {
 protected:
  void SetUp() override {
    zone_.emplace("America/Santiago");
    InsightsTest::SetUp();
  }
  void TearDown() override {
    InsightsTest::TearDown();
    zone_.reset();
  }

  void set_today(Date day) override {
    const auto zone = FakeClock::in_system_zone(Timestamp{day});
    zone->set(first_instant_at_or_after(*zone, Timestamp{day} + std::chrono::hours{10}));
    set_clock_for_test(zone);
  }
  std::string paid_local(int y, unsigned mo, unsigned d, int h, int mi = 0) override {
    return format_db_timestamp(first_instant_at_or_after(clock(), make_timestamp(y, mo, d, h, mi)));
  }

 private:
  std::optional<ScopedTimeZone> zone_;
};

}  // namespace kv::testing
