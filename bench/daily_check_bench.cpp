// The daily check over the realistic mix: per 100 active subscriptions 13 due
// for a reminder and 7 lapsed (expelled by the run), on 300 accounts whose
// secrets were written one salt each. "Warm" keeps the keys of the process;
// "Cold" forgets every derived key before each run, as a run right after
// start does. "Backlog" is the first start after days away (30 in 100
// lapsed). "NothingDue" is the reference: the same selection with nothing to
// queue. Where the program re-encrypts older values in the background,
// "Reencrypted" runs cold after that pass, as every later start does.
// Growth: 20,000 and 100,000 subscriptions.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "crypto/field_cipher.h"
#include "dataset.h"
#include "jobs/testing.h"
#include "messaging/daily_check.h"
#include "store/session.h"
#if __has_include("store/reencryption.h")
#include "store/reencryption.h"
#include "jobs/process.h"
#define KAVORIN_BENCH_REENCRYPTION 1
#endif

namespace {

enum class Keys { Warm, Cold, Reencrypted };

void run(benchmark::State& state, int lapsed_percent, Keys keys) {
  const int n = int(state.range(0));
  kv::messaging::set_daily_check_effects_for_test(
      {.notify = [](std::string_view, std::string_view) { return false; },
       .fire_auto_sender = [](int) {}});
  const auto dir = kv::bench::make_daily_check_dataset(n, lapsed_percent);
  if (keys == Keys::Reencrypted) {
#ifdef KAVORIN_BENCH_REENCRYPTION
    kv::store::reencrypt_own_salt_values();
#else
    state.SkipWithError("no re-encryption in this build");
    return;
#endif
  }
  if (keys == Keys::Warm) kv::messaging::run_daily_check();  // derives what it needs
  int64_t queued = 0;
  int64_t expelled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    kv::bench::undo_daily_check();
    if (keys != Keys::Warm) restart_crypto_for_test(kv::jobs::Process::current());
    const uint64_t derivations = kv::crypto::key_derivations_for_test();
    state.ResumeTiming();
    kv::messaging::run_daily_check();
    state.PauseTiming();
    kv::store::Session db(kv::store::SessionMode::Read);
    queued = db.scalar_int("SELECT count(*) FROM notification_logs WHERE type <> 'expelled'")
                 .value_or(0);
    expelled =
        db.scalar_int("SELECT count(*) FROM subscriptions WHERE status = 'expelled'").value_or(0);
    state.counters["derivations"] = double(kv::crypto::key_derivations_for_test() - derivations);
    state.ResumeTiming();
  }
  state.counters["reminders"] = double(queued);
  state.counters["expelled"] = double(expelled);
  restart_store_for_test(kv::jobs::Process::current());
  std::filesystem::remove_all(dir);
}

void BM_DailyCheckNothingDue(benchmark::State& state) {
  kv::messaging::set_daily_check_effects_for_test(
      {.notify = [](std::string_view, std::string_view) { return false; },
       .fire_auto_sender = [](int) {}});
  const auto dir = kv::bench::make_daily_check_dataset(int(state.range(0)), 0);
  {
    // Move the reminder dates out of reach too.
    kv::store::Session db;
    db.exec("UPDATE subscriptions SET end_date = date(end_date, '+400 days')");
    db.commit();
  }
  for (auto _ : state) kv::messaging::run_daily_check();
  restart_store_for_test(kv::jobs::Process::current());
  std::filesystem::remove_all(dir);
}

void BM_DailyCheckWarm(benchmark::State& s) { run(s, 7, Keys::Warm); }
void BM_DailyCheckCold(benchmark::State& s) { run(s, 7, Keys::Cold); }
void BM_DailyCheckReencrypted(benchmark::State& s) { run(s, 7, Keys::Reencrypted); }
void BM_DailyCheckBacklogCold(benchmark::State& s) { run(s, 30, Keys::Cold); }

}  // namespace

BENCHMARK(BM_DailyCheckNothingDue)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_DailyCheckWarm)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_DailyCheckCold)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_DailyCheckReencrypted)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_DailyCheckBacklogCold)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
int main(int argc, char** argv) {
  kv::jobs::Process process;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
