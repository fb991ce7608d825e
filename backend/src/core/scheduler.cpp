#include "core/scheduler.h"

// Implementation notes.
//
// All state lives in a Core shared by the Scheduler object, its timer thread
// and every run in progress. A run is a detached thread that holds the Core
// and its Job, so shutting down (or destroying the Scheduler) while a run is
// going neither waits for it nor frees what it still uses. The timer thread is
// the only thread that shutdown() joins; it only ever waits on a condition
// variable, so that is quick.
//
// Each job keeps the instant of its next run: a daily job the UTC instant,
// an interval job a reading of the clock's monotonic time, so that setting
// the wall clock back or forth neither stalls nor hurries intervals.
// Evaluating at `now` starts every job whose instant has come (unless a run
// of the same id is going, in which case this run is skipped) and moves the
// instant past `now`:
//  - an interval job moves along its grid (start + k * interval), so runs
//    missed while the scheduler was paused collapse into one;
//  - a daily job runs only if today's instant has come, so a run missed on
//    an earlier day is dropped while one missed earlier today runs once.
// A daily instant is the first at which the local wall clock reads the time
// of day (first_instant_at_or_after): a time skipped when the clocks go
// forward runs once at the end of the gap, one that occurs twice when they
// go back runs at its first occurrence only, and the next instant is always
// after now.
// The timer thread sleeps until the earliest instant but never longer than
// MAX_NAP: the steady clock it waits on may stand still while the machine
// sleeps, and the wall clock may be set.

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/logging.h"

namespace kv {

using namespace std::chrono;

namespace {

constexpr NamedLogger LOG{SCHEDULER_LOGGER};

constexpr auto MAX_NAP = seconds{30};

struct Job {
  std::string id;
  Trigger trigger;
  std::shared_ptr<const JobBody> body;
  // Guarded by Core::mutex; set once the scheduler has started. A daily
  // job's UTC instant, or an interval job's monotonic reading.
  std::optional<Timestamp> next_due;
  std::optional<Monotonic> next_tick;
};

void validate(const Trigger& trigger) {
  if (const auto* d = std::get_if<DailyAt>(&trigger)) {
    if (d->hour < 0 || d->hour > 23 || d->minute < 0 || d->minute > 59)
      throw std::invalid_argument(fmt::format("hora diaria inválida {}:{}", d->hour, d->minute));
  } else if (std::get<Every>(trigger).every <= milliseconds::zero()) {
    throw std::invalid_argument("el intervalo debe ser positivo");
  }
}

}  // namespace

struct Scheduler::Core : std::enable_shared_from_this<Core> {
  Core(const Clock* c, TimerMode m) : clock(c), mode(m) {}

  // Constant after construction.
  const Clock* const clock;  // nullptr: the process clock
  const TimerMode mode;

  const Clock& source() const { return clock ? *clock : kv::clock(); }
  Timestamp now() const { return source().now_utc(); }
  Monotonic tick() const { return source().monotonic(); }
  Timestamp to_local(Timestamp utc) const { return utc + source().utc_offset(utc); }
  std::string local_text(Timestamp utc) const {
    return format_iso_timestamp(floor<seconds>(to_local(utc)));
  }

  // The instant a daily trigger fires on a local day.
  Timestamp daily_instant_on(const DailyAt& at, Date day) const {
    return first_instant_at_or_after(source(),
                                     Timestamp{day} + hours{at.hour} + minutes{at.minute});
  }

  // The first instant strictly after `t` at which a daily trigger fires.
  Timestamp next_daily_after(const DailyAt& at, Timestamp t) const {
    for (Date day = floor<days>(to_local(t)) - days{1};; day += days{1})
      if (const Timestamp u = daily_instant_on(at, day); u > t) return u;
  }

  // Sets the job's next run, the first after now.
  void schedule_next(Job& job) const {
    if (const auto* every = std::get_if<Every>(&job.trigger)) {
      job.next_tick = tick() + duration_cast<Monotonic>(every->every);
      job.next_due.reset();
    } else {
      job.next_due = next_daily_after(std::get<DailyAt>(job.trigger), now());
      job.next_tick.reset();
    }
  }

  // The UTC instant of a job's next run.
  std::optional<Timestamp> next_instant(const Job& job) const {
    if (job.next_tick) return now() + (*job.next_tick - tick());
    return job.next_due;
  }

  // Guarded by mutex.
  std::mutex mutex;
  std::condition_variable wake;  // the timer thread: something changed
  std::condition_variable idle;  // a run ended
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs;
  std::set<std::string, std::less<>> running;
  bool started = false;
  bool paused = false;
  bool stopped = false;
  std::thread timer;

  void launch_locked(const std::shared_ptr<Job>& job);
  int evaluate_locked(Timestamp t, Monotonic m);
  void timer_loop();
};

// Starts one run of `job` on a thread of its own. Called with mutex held.
void Scheduler::Core::launch_locked(const std::shared_ptr<Job>& job) {
  running.insert(job->id);
  try {
    std::thread([core = shared_from_this(), job] {
      try {
        (*job->body)();
      } catch (const std::exception& e) {
        LOG->error("[Scheduler] El job '{}' falló: {}", job->id, e.what());
      } catch (...) {
        LOG->error("[Scheduler] El job '{}' falló con una excepción desconocida", job->id);
      }
      {
        std::lock_guard lock(core->mutex);
        core->running.erase(job->id);
      }
      core->idle.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    running.erase(job->id);
    LOG->error("[Scheduler] No se pudo iniciar el job '{}': {}", job->id, e.what());
  }
}

// Starts the runs due at `t` and moves every due job past it. Called with
// mutex held, while started and not paused.
int Scheduler::Core::evaluate_locked(Timestamp t, Monotonic m) {
  int launched = 0;
  for (auto& [id, job] : jobs) {
    bool due = true;
    if (const auto* every = std::get_if<Every>(&job->trigger)) {
      if (!job->next_tick || *job->next_tick > m) continue;
      const auto step = duration_cast<Monotonic>(every->every);
      *job->next_tick += step * ((m - *job->next_tick) / step + 1);
    } else {
      if (!job->next_due || *job->next_due > t) continue;
      const auto& at = std::get<DailyAt>(job->trigger);
      due = daily_instant_on(at, floor<days>(to_local(t))) <= t;
      if (!due)
        LOG->warn("[Scheduler] Ejecución de '{}' del {} perdida (fuera de su día)", id,
                  local_text(*job->next_due));
      job->next_due = next_daily_after(at, t);
    }
    if (!due) continue;
    if (running.contains(id)) {
      LOG->warn("[Scheduler] Ejecución de '{}' omitida: la anterior sigue en curso", id);
      continue;
    }
    launch_locked(job);
    ++launched;
  }
  return launched;
}

void Scheduler::Core::timer_loop() {
  std::unique_lock lock(mutex);
  while (!stopped) {
    const Timestamp t = now();
    const Monotonic m = tick();
    microseconds nap = MAX_NAP;
    if (!paused) {
      evaluate_locked(t, m);
      for (const auto& [id, job] : jobs) {
        if (job->next_due) nap = std::min(nap, *job->next_due - t);
        if (job->next_tick) nap = std::min(nap, *job->next_tick - m);
      }
    }
    wake.wait_for(lock, std::max(nap, microseconds{1}));
  }
}

Scheduler::Scheduler() : core_(std::make_shared<Core>(nullptr, TimerMode::Thread)) {}

Scheduler::Scheduler(const Clock& clock, TimerMode mode)
    : core_(std::make_shared<Core>(&clock, mode)) {}

Scheduler::~Scheduler() { shutdown(); }

void Scheduler::add_job(std::string id, Trigger trigger, JobBody body) {
  validate(trigger);
  auto job = std::make_shared<Job>();
  job->id = id;
  job->trigger = trigger;
  job->body = std::make_shared<const JobBody>(std::move(body));
  {
    std::lock_guard lock(core_->mutex);
    if (core_->started) core_->schedule_next(*job);
    core_->jobs.insert_or_assign(std::move(id), std::move(job));
  }
  core_->wake.notify_all();
}

bool Scheduler::reschedule(std::string_view id, Trigger trigger) {
  validate(trigger);
  {
    std::lock_guard lock(core_->mutex);
    auto it = core_->jobs.find(id);
    if (it == core_->jobs.end()) return false;
    it->second->trigger = trigger;
    if (core_->started) core_->schedule_next(*it->second);
  }
  core_->wake.notify_all();
  return true;
}

bool Scheduler::has_job(std::string_view id) const {
  std::lock_guard lock(core_->mutex);
  return core_->jobs.contains(id);
}

std::vector<std::string> Scheduler::job_ids() const {
  std::lock_guard lock(core_->mutex);
  std::vector<std::string> ids;
  for (const auto& [id, job] : core_->jobs) ids.push_back(id);
  return ids;
}

std::optional<Timestamp> Scheduler::next_run_time(std::string_view id) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->jobs.find(id);
  if (it == core_->jobs.end()) return std::nullopt;
  return core_->next_instant(*it->second);
}

void Scheduler::start() {
  std::lock_guard lock(core_->mutex);
  if (core_->started || core_->stopped) return;
  core_->started = true;
  for (auto& [id, job] : core_->jobs) {
    core_->schedule_next(*job);
    LOG->info("[Scheduler] Job '{}' programado; próxima ejecución {}", id,
              core_->local_text(*core_->next_instant(*job)));
  }
  if (core_->mode == TimerMode::Thread)
    core_->timer = std::thread([core = core_] { core->timer_loop(); });
  LOG->info("[Scheduler] Iniciado con {} job(s)", core_->jobs.size());
}

void Scheduler::pause() {
  {
    std::lock_guard lock(core_->mutex);
    core_->paused = true;
  }
  core_->wake.notify_all();
  LOG->info("[Scheduler] Pausado");
}

void Scheduler::resume() {
  {
    std::lock_guard lock(core_->mutex);
    core_->paused = false;
  }
  core_->wake.notify_all();
  LOG->info("[Scheduler] Reanudado");
}

bool Scheduler::paused() const {
  std::lock_guard lock(core_->mutex);
  return core_->paused;
}

void Scheduler::shutdown() {
  std::thread timer;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopped) return;
    core_->stopped = true;
    timer = std::move(core_->timer);
  }
  core_->wake.notify_all();
  if (timer.joinable()) timer.join();
  LOG->info("[Scheduler] Detenido");
}

struct Scheduler::TestHooks {
  static Core& core(Scheduler& s) { return *s.core_; }
};

int run_due_for_test(Scheduler& scheduler) {
  auto& core = Scheduler::TestHooks::core(scheduler);
  std::lock_guard lock(core.mutex);
  if (!core.started || core.paused || core.stopped) return 0;
  return core.evaluate_locked(core.now(), core.tick());
}

void wait_idle_for_test(Scheduler& scheduler) {
  auto& core = Scheduler::TestHooks::core(scheduler);
  std::unique_lock lock(core.mutex);
  core.idle.wait(lock, [&] { return core.running.empty(); });
}

bool Scheduler::wait_idle(milliseconds timeout) {
  std::unique_lock lock(core_->mutex);
  return core_->idle.wait_for(lock, timeout, [&] { return core_->running.empty(); });
}

}  // namespace kv
