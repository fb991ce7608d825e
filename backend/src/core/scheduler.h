// The background job scheduler: jobs by id, each with a daily trigger at a
// local clock time or a fixed-interval trigger, run on worker threads of their
// own. A job never runs twice at once; a run that comes due while the previous
// one is still going is skipped. Every member function is thread-safe; job
// bodies must not call back into the scheduler that runs them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.h"

namespace kv {

// Every day at hour:minute local time: once a day, at the end of the gap on a
// day the clocks skip that time, at its first occurrence on a day it occurs
// twice.
struct DailyAt {
  int hour = 0;
  int minute = 0;
};

// Every `every`, measured on a monotonic clock; the first run comes one
// interval after the scheduler starts (or after the job is added, when it is
// already running).
struct Every {
  std::chrono::milliseconds every;
};

using Trigger = std::variant<DailyAt, Every>;
using JobBody = std::function<void()>;

enum class TimerMode {
  // A timer thread of its own, started by start(), runs the due jobs.
  Thread,
  // No timer thread: jobs come due only in run_due_for_test() (core/testing.h).
  ManualForTest,
};

class Scheduler {
 public:
  // Reads time from the process clock (kv::clock()) and runs a timer thread.
  Scheduler();
  // Reads time from `clock`, which must outlive the scheduler.
  Scheduler(const Clock& clock, TimerMode mode);
  // Shuts down (see shutdown()).
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds the job, replacing any job with that id (a run of the replaced job
  // that is still going keeps the new one from starting until it ends).
  // Throws std::invalid_argument for a time of day out of range or an
  // interval that is not positive.
  void add_job(std::string id, Trigger trigger, JobBody body);
  // Gives the job a new trigger, counted from now; false when there is no job
  // with that id.
  bool reschedule(std::string_view id, Trigger trigger);

  bool has_job(std::string_view id) const;
  std::vector<std::string> job_ids() const;
  // The UTC instant of the job's next run; nullopt when there is no such job
  // or the scheduler has not started.
  std::optional<Timestamp> next_run_time(std::string_view id) const;

  // Starts the timer; interval jobs count their first interval from here.
  // Does nothing once started or after shutdown().
  void start();
  // Holds every job until resume(); a run that came due meanwhile runs once
  // when resumed (a daily one only if still on its day).
  void pause();
  void resume();
  bool paused() const;
  // Stops the timer for good. Runs still going are not waited for; they end
  // on their own.
  void shutdown();

  // Waits until no run is going, at most `timeout`; false when one still is.
  bool wait_idle(std::chrono::milliseconds timeout);

  // Reaches the members for the hooks of core/testing.h (in scheduler.cpp).
  struct TestHooks;

 private:
  struct Core;

  // Constant after construction.
  const std::shared_ptr<Core> core_;
};

}  // namespace kv
