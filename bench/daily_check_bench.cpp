// The daily check over 20,000 active subscriptions. "NoneDue" and "FewDue" spread the end
// dates so that none or a handful of subscriptions need a message: they measure
// the database work of a run (selection, look-ups, one commit). "SomeDue"
// makes about 1 in 100 due, so the cost of encrypting the queued texts shows
// as the difference between the two.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "core/clock.h"
#include "core/paths.h"
#include "messaging/daily_check.h"
#include "store/engine.h"
#include "store/schema.h"
#include "store/session.h"

namespace {

constexpr int SUBSCRIPTIONS = 20000;

// Fresh database with SUBSCRIPTIONS active subscriptions whose end dates are
// today + 4 + (i mod spread) days, plus `due` ending tomorrow.
void prepare(int spread, int due) {
  static int generation = 0;
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("kavorin-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++generation));
  std::filesystem::remove_all(dir);
  kv::store::reset_engine_for_test();
  kv::set_data_dir_for_test(dir);
  kv::store::init_db();
  kv::store::Session db;
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO clients (name, whatsapp, phone_country, active, created_at) "
      "SELECT 'Cliente ' || i, '+5691' || printf('%07d', i), 'CL', 1, '2024-01-01 00:00:00.000000' "
      "FROM n");
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
      "INSERT INTO service_accounts (service_id, alias, account_email, account_password, "
      "access_url, access_token, max_slots, model, monthly_cost, cost_cycle) "
      "SELECT (SELECT min(id) FROM services), 'Cuenta ' || i, 'c' || i || '@x.cl', '', '', '', "
      "200, 'perfiles', 0, 'monthly' FROM n");
  const std::string today = kv::format_date(kv::local_today());
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
      "INSERT INTO subscriptions (client_id, service_id, account_id, profile_name, profile_pin, "
      "start_date, end_date, price, status, notes, created_at) "
      "SELECT (SELECT min(id) FROM clients) + i % 2000, (SELECT min(id) FROM services), "
      "(SELECT min(id) FROM service_accounts) + i % 200, 'Perfil ' || (i % 5), '', "
      "date(?, '-30 days'), CASE WHEN i < ? THEN date(?, '+1 day') "
      "ELSE date(?, '+' || (4 + i % ?) || ' days') END, 5000, 'active', '', "
      "'2024-01-01 00:00:00.000000' FROM n",
      SUBSCRIPTIONS, today, due, today, today, spread);
  db.commit();
}

void reset_run() {
  kv::store::Session db;
  db.exec("DELETE FROM notification_logs");
  db.exec("UPDATE subscriptions SET status = 'active' WHERE status <> 'active'");
  db.commit();
}

void run(benchmark::State& state, int spread, int due) {
  ::setenv("KAVORIN_PASSPHRASE", "bench-passphrase", 0);
  kv::messaging::set_daily_check_effects_for_test(
      {.notify = [](std::string_view, std::string_view) { return false; },
       .fire_auto_sender = [](int) {}});
  prepare(spread, due);
  for (auto _ : state) {
    state.PauseTiming();
    reset_run();
    state.ResumeTiming();
    kv::messaging::run_daily_check();
  }
  kv::store::Session db(kv::store::SessionMode::Read);
  state.counters["subscriptions"] = SUBSCRIPTIONS;
  state.counters["queued"] =
      double(db.scalar_int("SELECT count(*) FROM notification_logs").value_or(0));
}

void BM_DailyCheckNoneDue(benchmark::State& state) { run(state, 10000, 0); }
void BM_DailyCheckFewDue(benchmark::State& state) { run(state, 10000, 5); }
void BM_DailyCheckSomeDue(benchmark::State& state) { run(state, 10000, 200); }

}  // namespace

BENCHMARK(BM_DailyCheckNoneDue)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DailyCheckFewDue)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DailyCheckSomeDue)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_MAIN();
