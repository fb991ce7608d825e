/*
 * Checks when jobs become due, what happens to late, overlapping and failing runs, and how the
 * scheduler shuts down. With TimerMode::ManualForTest a test drives everything itself: it moves
 * the FakeClock, calls run_due_for_test to start what is due, and calls wait_idle_for_test before
 * it reads a result. Job bodies can still be running after run_due_for_test returns, so the
 * counters are atomic and a body that must stay busy waits at a Gate. The last test alone uses the
 * real clock and timer thread.
 */
#include "core/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include "core/logging.h"
#include "core/testing.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace kv {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// How long a test body waits for a signal before giving up, so that a broken
// scheduler fails the test instead of hanging it.
constexpr auto PATIENCE = 10s;

// A gate a job body waits at until the test opens it.
class Gate {
 public:
  // Call this once per gate: a second set_value on the same promise throws std::future_error.
  void open() { promise_.set_value(); }
  // True when opened in time.
  bool wait() const { return future_.wait_for(PATIENCE) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  // Declared after promise_ because members are initialised in that order and this one is made
  // from the promise. A shared future can be waited on repeatedly, so a later run of the same body
  // passes an open gate at once.
  std::shared_future<void> future_ = promise_.get_future().share();
};

class SchedulerTest : public ::testing::Test {
 protected:
  static constexpr auto OFFSET = -3h;

  // Local wall-clock time at the clock's fixed offset.
  void set_local(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    // Local time is UTC plus the offset, so the offset is subtracted: 01:00 local at -3h becomes
    // 04:00 UTC.
    clock_.set(make_timestamp(y, mo, d, h, mi, s) - OFFSET);
  }
  Timestamp utc_of_local(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) const {
    return make_timestamp(y, mo, d, h, mi, s) - OFFSET;
  }
  // Starts the due runs and waits for them to end.
  int tick() {
    // Counts the runs that were started; a due job that is paused or still busy does not count.
    const int n = run_due_for_test(scheduler_);
    wait_idle_for_test(scheduler_);
    return n;
  }
  // The counter is captured by reference, so it must outlive the runs. Tests ensure this by
  // waiting for idle before they return.
  JobBody counting(std::atomic<int>& runs) {
    return [&runs] { ++runs; };
  }

  // The clock starts at 12:00 UTC, which is 09:00 local. It is declared before scheduler_ so that
  // it is built first and destroyed last, as the scheduler reads it.
  FakeClock clock_{make_timestamp(2026, 3, 10, 12, 0), OFFSET};
  Scheduler scheduler_{clock_, TimerMode::ManualForTest};
};

// Captures the scheduler's log lines in a temporary file.
class LogCapture {
 public:
  LogCapture() {
    setup_logging(dir_.path() / "kavorin.log", spdlog::level::info, ConsoleOutput::Off);
  }
  // The reset runs before dir_ is destroyed, so logging no longer points into the folder when the
  // folder goes.
  ~LogCapture() { reset_logging_for_test(); }
  std::string text() const {
    std::ifstream in(dir_.path() / "kavorin.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  testing::TempDir dir_;
};

TEST_F(SchedulerTest, DailyTriggerFiresAtTheLocalTimeOfDay) {
  // Times are given as local wall-clock time, and subtracting the offset gives UTC. At +5:30 the
  // first run at 00:05 on 11 March is 18:35 UTC on 10 March.
  const struct Case {
    const char* what;
    minutes offset;
    Timestamp start_local;
    DailyAt at;
    Timestamp first_local;
  } cases[] = {
      {"later today",
       -3h,
       make_timestamp(2026, 3, 10, 1, 0),
       {3, 0},
       make_timestamp(2026, 3, 10, 3, 0)},
      {"already passed today",
       5h + 30min,
       make_timestamp(2026, 3, 10, 9, 0),
       {0, 5},
       make_timestamp(2026, 3, 11, 0, 5)},
      {"exactly now is not due",
       -3h,
       make_timestamp(2026, 3, 10, 0, 5),
       {0, 5},
       make_timestamp(2026, 3, 11, 0, 5)},
      {"local day differs from the UTC day",
       -3h,
       make_timestamp(2026, 3, 10, 22, 0),
       {23, 30},
       make_timestamp(2026, 3, 10, 23, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock(c.start_local - c.offset, c.offset);
    Scheduler s(clock, TimerMode::ManualForTest);
    std::atomic<int> runs = 0;
    s.add_job("daily_check", c.at, counting(runs));
    s.start();
    EXPECT_EQ(s.next_run_time("daily_check"), c.first_local - c.offset);

    clock.set(c.first_local - c.offset - 1us);
    run_due_for_test(s);
    clock.set(c.first_local - c.offset);
    run_due_for_test(s);
    wait_idle_for_test(s);
    EXPECT_EQ(runs, 1);
    // The offset is fixed here, so the same local time comes back after exactly 24 hours.
    EXPECT_EQ(s.next_run_time("daily_check"), c.first_local - c.offset + days{1});
  }
}

TEST_F(SchedulerTest, IntervalRunsOneIntervalAfterStartOrAfterALateAdd) {
  std::atomic<int> early = 0, late = 0;
  scheduler_.add_job("periodic_check", Every{10min}, counting(early));
  EXPECT_EQ(scheduler_.next_run_time("periodic_check"), std::nullopt);  // not started
  clock_.advance(5min);  // time before start does not count
  const Timestamp start = clock_.now_utc();
  scheduler_.start();

  clock_.set(start + 3min);
  scheduler_.add_job("auto_wa", Every{5min}, counting(late));
  EXPECT_EQ(scheduler_.next_run_time("auto_wa"), start + 8min);

  // Minutes are counted from start(). The early job is due at 10 and 20, while the late one, added
  // at minute 3, is due at 8, 13 and 18; each step lists both running totals.
  const struct {
    minutes at;
    int early, late;
  } steps[] = {{7min, 0, 0},  {8min, 0, 1},  {10min, 1, 1},
               {13min, 1, 2}, {18min, 1, 3}, {20min, 2, 3}};
  for (const auto& step : steps) {
    clock_.set(start + step.at);
    tick();
    EXPECT_EQ(early, step.early) << step.at.count();
    EXPECT_EQ(late, step.late) << step.at.count();
  }
}

TEST_F(SchedulerTest, AddingUnderAnExistingIdReplacesTheJob) {
  std::atomic<int> first = 0, second = 0;
  scheduler_.add_job("auto_wa", Every{5min}, counting(first));
  scheduler_.add_job("db_backup", DailyAt{3, 0}, [] {});
  scheduler_.add_job("auto_wa", Every{10min}, counting(second));
  EXPECT_EQ(scheduler_.job_ids(), (std::vector<std::string>{"auto_wa", "db_backup"}));
  scheduler_.start();

  clock_.advance(5min);
  EXPECT_EQ(tick(), 0);  // the replaced five-minute trigger is gone too
  clock_.advance(5min);
  // Only the ten-minute job is due: it is 09:10 local, and the next 03:00 backup is on the
  // following day.
  EXPECT_EQ(tick(), 1);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST_F(SchedulerTest, RescheduleCountsTheNewIntervalFromNow) {
  std::atomic<int> runs = 0;
  scheduler_.add_job("payment_poll", Every{5min}, counting(runs));
  scheduler_.start();
  const Timestamp start = clock_.now_utc();

  clock_.advance(3min);
  EXPECT_TRUE(scheduler_.reschedule("payment_poll", Every{1min}));
  EXPECT_EQ(scheduler_.next_run_time("payment_poll"), start + 4min);
  // Going on to minutes 5 and 6 shows that the new interval stays in force after its first run.
  for (int minute : {4, 5, 6}) {
    clock_.set(start + minutes{minute});
    tick();
  }
  EXPECT_EQ(runs, 3);
  // An unknown id gives false and does not create a job.
  EXPECT_FALSE(scheduler_.reschedule("no_such_job", Every{1min}));
  EXPECT_FALSE(scheduler_.has_job("no_such_job"));
}

TEST_F(SchedulerTest, PausedJobsWaitAndRunOnceWhenResumed) {
  std::atomic<int> runs = 0;
  scheduler_.add_job("auto_wa", Every{10min}, counting(runs));
  scheduler_.start();
  const Timestamp start = clock_.now_utc();

  scheduler_.pause();
  EXPECT_TRUE(scheduler_.paused());
  clock_.set(start + 25min);  // two runs came due while paused
  EXPECT_EQ(tick(), 0);
  scheduler_.resume();
  EXPECT_FALSE(scheduler_.paused());
  // The runs due at minutes 10 and 20 are merged into a single one at 25. The next stays at 30, a
  // multiple of the interval from the start, and does not move to 35.
  EXPECT_EQ(tick(), 1);
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(scheduler_.next_run_time("auto_wa"), start + 30min);  // back on its grid
}

TEST_F(SchedulerTest, RunThatComesDueWhileThePreviousIsGoingIsSkipped) {
  LogCapture log;
  std::atomic<int> runs = 0;
  Gate gate;
  scheduler_.add_job("auto_wa", Every{5min}, [&] {
    ++runs;
    gate.wait();
  });
  scheduler_.start();

  clock_.advance(5min);
  // tick() would not do here, since it waits for the run to end and the run waits for the gate,
  // which opens only further down.
  EXPECT_EQ(run_due_for_test(scheduler_), 1);
  clock_.advance(5min);
  EXPECT_EQ(run_due_for_test(scheduler_), 0);  // the first run still holds the gate
  gate.open();
  wait_idle_for_test(scheduler_);
  // The skipped run is dropped and not queued: opening the gate does not bring it back, and the
  // next run needs another interval.
  EXPECT_EQ(runs, 1);

  clock_.advance(5min);
  EXPECT_EQ(tick(), 1);
  EXPECT_EQ(runs, 2);
  EXPECT_NE(log.text().find("[Scheduler] Ejecución de 'auto_wa' omitida"), std::string::npos)
      << log.text();
}

TEST_F(SchedulerTest, ReplacedJobDoesNotOverlapTheRunOfItsPredecessor) {
  std::atomic<int> old_runs = 0, new_runs = 0;
  Gate gate;
  scheduler_.add_job("daily_check", Every{5min}, [&] {
    ++old_runs;
    gate.wait();
  });
  scheduler_.start();
  clock_.advance(5min);
  EXPECT_EQ(run_due_for_test(scheduler_), 1);

  // Replacing the job does not stop the run already going. That run still blocks the id, so the
  // new body misses its first due time and runs at the second.
  scheduler_.add_job("daily_check", Every{5min}, counting(new_runs));
  clock_.advance(5min);
  EXPECT_EQ(run_due_for_test(scheduler_), 0);
  gate.open();
  wait_idle_for_test(scheduler_);
  clock_.advance(5min);
  EXPECT_EQ(tick(), 1);
  EXPECT_EQ(old_runs, 1);
  EXPECT_EQ(new_runs, 1);
}

TEST_F(SchedulerTest, ThrowingBodyIsLoggedAndKeepsItsJob) {
  LogCapture log;
  std::atomic<int> runs = 0;
  scheduler_.add_job("payment_poll", Every{1min}, [&] {
    // The first run throws a std::exception, whose text is logged, the second an int, which has no
    // text to log, and the third ends normally. Each tick starting one run shows that the trigger
    // survives both failures.
    const int n = ++runs;
    if (n == 1) throw std::runtime_error("sin conexión");
    if (n == 2) throw 42;
  });
  scheduler_.start();
  for (int i = 0; i < 3; ++i) {
    clock_.advance(1min);
    EXPECT_EQ(tick(), 1) << i;
  }
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(scheduler_.has_job("payment_poll"));
  const std::string text = log.text();
  EXPECT_NE(
      text.find("[ERROR] kavorin.scheduler: [Scheduler] El job 'payment_poll' falló: sin conexión"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("[Scheduler] El job 'payment_poll' falló con una excepción desconocida"),
            std::string::npos)
      << text;
}

TEST_F(SchedulerTest, DailyRunMissedInSleepRunsOnceOnTheSameDayOnly) {
  std::atomic<int> runs = 0;
  // The clock is moved before start() so that the 03:00 run of 10 March is still ahead; the
  // fixture's own start at 09:00 would already be past it.
  set_local(2026, 3, 10, 1, 0);
  scheduler_.add_job("db_backup", DailyAt{3, 0}, counting(runs));
  scheduler_.start();

  const struct {
    const char* what;
    Timestamp wake_local;
    int runs_after;
  } wakes[] = {
      {"wakes at 08:00 the same day: the 03:00 run happens", make_timestamp(2026, 3, 10, 8, 0), 1},
      {"later that day: nothing more", make_timestamp(2026, 3, 10, 9, 0), 1},
      {"slept through the next day, wakes before 03:00: dropped", make_timestamp(2026, 3, 12, 2, 0),
       1},
      {"03:00 that day: runs", make_timestamp(2026, 3, 12, 3, 0), 2},
      {"slept two days, wakes after 03:00: today's run happens", make_timestamp(2026, 3, 14, 10, 0),
       3},
      {"and only once", make_timestamp(2026, 3, 14, 23, 59), 3},
  };
  // A jump of the clock stands for sleep. A missed daily run is made up only on its own local day:
  // waking on 12 March at 02:00 drops the run of the 11th, and waking on the 14th at 10:00 makes
  // up that day's run but not the one of the 13th.
  for (const auto& w : wakes) {
    clock_.set(w.wake_local - OFFSET);
    tick();
    EXPECT_EQ(runs, w.runs_after) << w.what;
  }
  EXPECT_EQ(scheduler_.next_run_time("db_backup"), utc_of_local(2026, 3, 15, 3, 0));
}

// Chile, 2026: clocks go from 2026-09-06 00:00 (-04) to 01:00 (-03), and
// from 2026-04-05 00:00 (-03) back to 2026-04-04 23:00 (-04).
TEST(SchedulerZone, DailyTriggerOnASkippedOrDoubledTimeRunsOnceAndNextIsAfterNow) {
  kv::testing::ScopedTimeZone zone("America/Santiago");
  struct Case {
    const char* what;
    DailyAt at;
    Timestamp start_utc;
    Timestamp first_run_utc;
    Timestamp next_run_utc;
  };
  // 00:05 on 6 September lies in the gap, so the run moves to 01:00 local, 04:00 UTC, and the next
  // day's 00:05 at -03 is 03:05 UTC. On 4 April the first 23:30 is 02:30 UTC, and the next day's,
  // at -04, is 03:30 UTC.
  for (const Case& c : std::vector<Case>{
           {"00:05 does not exist on 6 September", DailyAt{0, 5}, make_timestamp(2026, 9, 6, 3, 59),
            make_timestamp(2026, 9, 6, 4, 0), make_timestamp(2026, 9, 7, 3, 5)},
           {"23:30 occurs twice on 4 April", DailyAt{23, 30}, make_timestamp(2026, 4, 5, 1, 0),
            make_timestamp(2026, 4, 5, 2, 30), make_timestamp(2026, 4, 6, 3, 30)},
       }) {
    auto clock = FakeClock::in_system_zone(c.start_utc);
    Scheduler scheduler(*clock, TimerMode::ManualForTest);
    std::atomic<int> runs = 0;
    scheduler.add_job("daily_check", c.at, [&runs] { ++runs; });
    scheduler.start();
    EXPECT_EQ(scheduler.next_run_time("daily_check"), c.first_run_utc) << c.what;
    // Walk a minute at a time through the next day and a half.
    for (Timestamp t = c.start_utc; t < c.start_utc + 36h; t += 1min) {
      clock->set(t);
      run_due_for_test(scheduler);
      wait_idle_for_test(scheduler);
      // A next run at or before the time just handled would fire again. This is an ASSERT so that
      // the walk of 2160 steps stops at the first failure.
      ASSERT_GT(*scheduler.next_run_time("daily_check"), t) << c.what;
      if (t == c.first_run_utc) {
        EXPECT_EQ(runs, 1) << c.what;
        EXPECT_EQ(scheduler.next_run_time("daily_check"), c.next_run_utc) << c.what;
      }
    }
    // In the April case the walk also passes the second 23:30, at 03:30 UTC on 5 April, which must
    // not add a run.
    EXPECT_EQ(runs, 2) << c.what;  // that day and the next, once each
  }
}

TEST_F(SchedulerTest, IntervalsIgnoreTheWallClockBeingSet) {
  std::atomic<int> runs = 0;
  scheduler_.add_job("auto_wa", Every{5min}, counting(runs));
  scheduler_.start();
  // Intervals follow elapsed time and not the date: set_wall alone neither delays a run nor makes
  // one due, while advance does bring it due.
  clock_.set_wall(clock_.now_utc() - 1h);  // set back an hour
  clock_.advance(5min);
  tick();
  EXPECT_EQ(runs, 1);
  clock_.set_wall(clock_.now_utc() + 3h);  // and forward three
  tick();
  EXPECT_EQ(runs, 1);
  clock_.advance(5min);
  tick();
  EXPECT_EQ(runs, 2);
}

TEST_F(SchedulerTest, ShutdownDoesNotWaitForARunningJob) {
  // Shared with the run, which outlives this test's scheduler.
  struct Signals {
    Gate started, release;
    std::promise<bool> finished;
  };
  // The job body holds its own copy of this pointer, so the signals stay alive for the run even if
  // a failed ASSERT ends the test early.
  auto signals = std::make_shared<Signals>();
  // The future is taken before the job exists, because a promise gives out its future only once
  // and the run may outlast the scheduler.
  auto finished = signals->finished.get_future();
  auto scheduler = std::make_unique<Scheduler>(clock_, TimerMode::ManualForTest);
  scheduler->add_job("daily_check", Every{10min}, [signals] {
    signals->started.open();
    // Without the gate this returns after PATIENCE with false: a shutdown
    // that waited for it would find it finished.
    signals->finished.set_value(signals->release.wait());
  });
  scheduler->start();
  clock_.advance(10min);
  ASSERT_EQ(run_due_for_test(*scheduler), 1);
  // Waits until the body is really running; otherwise shutdown() could come before it, and the
  // check that follows would prove nothing.
  ASSERT_TRUE(signals->started.wait());

  scheduler->shutdown();
  EXPECT_NE(finished.wait_for(0s), std::future_status::ready);
  clock_.advance(10min);
  EXPECT_EQ(run_due_for_test(*scheduler), 0);  // shut down for good
  scheduler.reset();                           // the run outlives its scheduler

  signals->release.open();
  ASSERT_EQ(finished.wait_for(PATIENCE), std::future_status::ready);
  // True means that the run got past the gate because it was opened, and not because it gave up
  // waiting.
  EXPECT_TRUE(finished.get());
}

TEST_F(SchedulerTest, InvalidTriggersAreRefused) {
  const Trigger bad[] = {DailyAt{24, 0}, DailyAt{-1, 0}, DailyAt{0, 60}, Every{0ms}, Every{-5min}};
  // Hour 24, minute 60 and an interval of zero lie just outside the valid range. A refused trigger
  // must leave no job behind, hence the check after each throw.
  for (const auto& t : bad) {
    EXPECT_THROW(scheduler_.add_job("x", t, [] {}), std::invalid_argument);
    EXPECT_FALSE(scheduler_.has_job("x"));
  }
  scheduler_.add_job("x", Every{1min}, [] {});
  // reschedule applies the same check to a job that already exists.
  EXPECT_THROW(scheduler_.reschedule("x", Every{0ms}), std::invalid_argument);
}

TEST(SchedulerThread, TimerThreadRunsAJobAddedAfterStart) {
  // The real clock and the real timer thread: the scheduler starts empty, so
  // the added job runs only if adding wakes the sleeping timer.
  Scheduler scheduler;
  scheduler.start();
  std::promise<void> ran;
  std::atomic<bool> once = false;
  // With a 1 ms interval the body may run again before shutdown, and a second set_value would
  // throw. The exchange lets only the first run set the promise.
  scheduler.add_job("auto_wa", Every{1ms}, [&] {
    if (!once.exchange(true)) ran.set_value();
  });
  EXPECT_EQ(ran.get_future().wait_for(PATIENCE), std::future_status::ready);
  scheduler.shutdown();
  wait_idle_for_test(scheduler);  // a last run may still touch this frame
}

}  // namespace
}  // namespace kv
