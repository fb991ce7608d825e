#include "jobs/startup.h"

#include "backup/auto_backup.h"
#include "backup/full_backup.h"
#include "billing/payment_links.h"
#include "billing/payment_settings.h"
#include "core/logging.h"
#include "core/paths.h"
#include "insights/insights_routes.h"
#include "messaging/alert_checks.h"
#include "messaging/check_schedule.h"
#include "messaging/daily_check.h"
#include "jobs/process.h"
#include "store/after_writes.h"
#include "store/engine.h"
#include "store/reencryption.h"
#include "store/schema.h"
#include "store/settings.h"
#include "messaging/notification_queue.h"

namespace kv::jobs {

namespace {

constexpr NamedLogger LOG{"main"};

constexpr std::chrono::seconds SHUTDOWN_WAIT{40};

}  // namespace

Scheduler& app_scheduler() { return Process::current().scheduler(); }

void periodic_check() {
  messaging::run_daily_check();
  // The write-ahead log is emptied now and then even while readers keep the
  // automatic checkpoints from finishing.
  store::checkpoint_wal(db_path());
}

int return_sending_to_pending(store::Session& db) {
  const int n = messaging::reset_sending_to_pending(db);
  if (n > 0) LOG->info("[Init] {} notificación(es) en estado 'sending' devuelta(s) a 'pending'", n);
  return n;
}

std::chrono::minutes payment_poll_interval(store::Session& db) {
  const int64_t minutes =
      store::setting_get_int(db, billing::POLL_INTERVAL_SETTING, billing::DEFAULT_POLL_MINUTES);
  return std::chrono::minutes{std::max<int64_t>(1, minutes)};
}

void prepare_startup(Scheduler& scheduler) {
  // A restore a stopped process was installing is finished or undone before
  // anything reads the database under a passphrase.
  backup::finish_interrupted_restore(db_path());
  store::init_db();
  backup::remove_partial_copies(db_path());
  backup::remove_leftover_files(db_path());
  backup::backup_job();
  {
    store::Session db;
    return_sending_to_pending(db);
    db.commit();
  }

  scheduler.add_job("daily_check",
                    DailyAt{messaging::DAILY_CHECK_HOUR, messaging::DAILY_CHECK_MINUTE},
                    [] { messaging::run_daily_check(); });
  scheduler.add_job("periodic_check", Every{messaging::DAILY_CHECK_RETRY_INTERVAL},
                    [] { periodic_check(); });
  scheduler.add_job("auto_wa", Every{std::chrono::minutes{5}},
                    [] { messaging::auto_send_pending_wa(); });
  scheduler.add_job("db_backup", DailyAt{3, 0}, [] { backup::backup_job(); });
  std::chrono::minutes poll;
  {
    store::Session db(store::SessionMode::Read);
    poll = payment_poll_interval(db);
  }
  scheduler.add_job("payment_poll", Every{poll}, [] { billing::poll_payment_links(); });
  // The dashboard and the finance summary are worked out again a second
  // after writes stop, so that the owner's next look at them does not wait
  // for the whole shop to be read.
  auto refresh = std::make_shared<store::AfterWrites>(insights::refresh_stale_insights);
  scheduler.add_job("insights_refresh", Every{std::chrono::seconds{1}},
                    [refresh] { refresh->tick(); });
  // The job owns its monitor: how long WhatsApp has been down lives there.
  scheduler.add_job("alert_check", Every{messaging::ALERT_CHECK_INTERVAL},
                    [monitor = std::make_shared<messaging::AlertMonitor>()] { monitor->run(); });
}

void finish_startup(Scheduler& scheduler) {
  messaging::run_daily_check();
  scheduler.start();
  store::start_background_reencryption();
}

void run_startup(Scheduler& scheduler) {
  prepare_startup(scheduler);
  finish_startup(scheduler);
}

void run_shutdown(Scheduler& scheduler) {
  // Delivery threads end first: a batch of the scheduler's stops at its next
  // row. Runs still going are waited for (a call to the WhatsApp service
  // ends within its deadline), so that none outlives main.
  messaging::stop_deliveries();
  store::stop_background_reencryption();
  scheduler.shutdown();
  if (!scheduler.wait_idle(SHUTDOWN_WAIT)) LOG->warn("[Scheduler] Un job sigue en curso al cerrar");
}

void register_scheduler_routes(http::Router& router) {
  router.post("/api/scheduler/run", [](http::Context&) {
    messaging::run_daily_check();
    return http::Json{{"success", true}, {"message", "Verificación completada"}};
  });
}

}  // namespace kv::jobs
