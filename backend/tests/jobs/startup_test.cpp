/*
 * Checks what the application does as it starts: putting interrupted deliveries back in the queue,
 * making a backup, registering the jobs and listening before the first daily check. Most tests
 * call run_startup with a scheduler in manual mode and then read the database, the job list or the
 * log file. Two run a whole ApiServer on a second thread, wait for its listening callback, then
 * stop it and join the thread.
 */
#include "jobs/startup.h"

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/logging.h"
#include "core/paths.h"
#include "core/testing.h"
#include "http/auth.h"
#include "jobs/api_server.h"
#include "messaging/daily_check.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/fake_wa_service.h"
#include "support/test_server.h"
#include "whatsapp/web_provider.h"

namespace kv::jobs {
namespace {

class StartupTest : public kv::testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // The clock takes a UTC instant and an offset, so this is 11:00 local time.
    clock_ = std::make_shared<FakeClock>(make_timestamp(2026, 5, 4, 15, 0), std::chrono::hours{-4});
    set_clock_for_test(clock_);
    // The log lives in the data directory, so the base SetUp has to run first. TearDown goes the
    // other way and lets go of the log before the base cleans up.
    log_file_ = data_dir() / "kavorin.log";
    setup_logging(log_file_, spdlog::level::info, ConsoleOutput::Off);
  }
  void TearDown() override {
    reset_logging_for_test();
    DataDirTest::TearDown();
  }
  std::string log_text() {
    // Without the flush, lines still in a buffer would be missing from the file and a search for
    // them would fail.
    kv::logger("main")->flush();
    std::ifstream in(log_file_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::shared_ptr<FakeClock> clock_;
  std::filesystem::path log_file_;
};

TEST_F(StartupTest, InterruptedDeliveriesReturnToTheQueue) {
  store::init_db();
  {
    // The inner block closes this session before run_startup does its own work on the database.
    store::Session db;
    for (const char* status : {"sending", "sending", "sent", "pending"})
      db.exec("INSERT INTO notification_logs (type, message, status) VALUES ('welcome', '', ?)",
              status);
    db.commit();
  }
  Scheduler scheduler(*clock_, TimerMode::ManualForTest);
  run_startup(scheduler);
  store::Session db(store::SessionMode::Read);
  // The two interrupted rows join the one already pending; the sent row is not touched.
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM notification_logs WHERE status = 'pending'"), 3);
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM notification_logs WHERE status = 'sending'"), 0);
  EXPECT_NE(
      log_text().find("[Init] 2 notificación(es) en estado 'sending' devuelta(s) a 'pending'"),
      std::string::npos);
  auto ids = scheduler.job_ids();
  // The order in which the scheduler lists its jobs is not part of what is checked.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"alert_check", "auto_wa", "daily_check", "db_backup",
                                           "insights_refresh", "payment_poll", "periodic_check"}));
  // A first run of the day already happened: the interval jobs wait one interval.
  EXPECT_EQ(scheduler.next_run_time("auto_wa"), clock_->now_utc() + std::chrono::minutes{5});
}

TEST_F(StartupTest, TheServerListensBeforeItsFirstDailyCheckAndStopsOnlyAfterIt) {
  ApiServer server;
  std::mutex mutex;
  std::condition_variable listening;
  bool called = false;
  // Starts with a value on purpose: the check below passes only if the callback ran and found no
  // daily check yet.
  std::optional<Timestamp> check_at_listening = utcnow();
  std::thread running([&] {
    // Port 0 lets the system pick a free one, so a server already running on the machine does not
    // get in the way.
    server.run({.port = 0, .log_path = log_file_, .console = ConsoleOutput::Off},
               [&](int, const std::filesystem::path&) {
                 std::lock_guard lock(mutex);
                 check_at_listening = messaging::last_cron_run();
                 called = true;
                 listening.notify_one();
               });
  });
  {
    std::unique_lock lock(mutex);
    // The flag covers a callback that fires before this wait begins, as well as spurious wakeups.
    listening.wait(lock, [&] { return called; });
  }
  // Stopping right after the port opens leaves the check little or no time to run, so its result
  // below shows that the stop waited for it.
  server.stop();
  running.join();
  EXPECT_FALSE(check_at_listening);         // the port came first
  EXPECT_TRUE(messaging::last_cron_run());  // and the check ran before the stop ended
}

// The token the launcher gives is the one the server checks and the one the
// web provider sends; the environment's plays no part once the server runs.
TEST_F(StartupTest, TheServerChecksAndHandsOnTheTokenItWasGiven) {
  kv::testing::ScopedEnv env("KAVORIN_TOKEN", "token-del-entorno");
  ApiServer server;
  // Carries the chosen port across threads; get() below blocks until the server listens.
  std::promise<int> listening;
  std::thread running([&] {
    server.run({.port = 0,
                .log_path = log_file_,
                .console = ConsoleOutput::Off,
                .token = "token-del-lanzador"},
               [&](int port, const std::filesystem::path&) { listening.set_value(port); });
  });
  const int port = listening.get_future().get();
  httplib::Client client("127.0.0.1", port);
  // The environment's token is refused like an empty one, so it is neither preferred nor kept as a
  // second choice.
  const struct {
    const char* token;
    int status;
  } cases[] = {{"token-del-lanzador", 200}, {"token-del-entorno", 401}, {"", 401}};
  for (const auto& c : cases) {
    const auto r = client.Get("/api/clients", {{http::TOKEN_HEADER, c.token}});
    ASSERT_TRUE(r) << c.token;
    EXPECT_EQ(r->status, c.status) << c.token;
  }
  // Read while the server is running, since the token in use is the one that server was given.
  const auto headers = whatsapp::WebProvider::service_headers();
  server.stop();
  running.join();
  EXPECT_EQ(headers, (httplib::Headers{{whatsapp::SERVICE_TOKEN_HEADER, "token-del-lanzador"}}));
}

// With nothing interrupted there must be no line at all, not one that reports zero deliveries.
TEST_F(StartupTest, NothingToRecoverLogsNothing) {
  Scheduler scheduler(*clock_, TimerMode::ManualForTest);
  run_startup(scheduler);
  EXPECT_EQ(log_text().find("[Init]"), std::string::npos);
}

TEST_F(StartupTest, BackupFailureDoesNotStopTheStart) {
  ensure_data_dir();
  // A file with the folder's name makes the backup fail. The parent folder must exist already, as
  // opening a stream does not create it, hence ensure_data_dir first.
  std::ofstream(data_dir() / "data" / "backups") << "a file where the folder should be";
  Scheduler scheduler(*clock_, TimerMode::ManualForTest);
  EXPECT_NO_THROW(run_startup(scheduler));
  EXPECT_NE(log_text().find("[Backup] Error"), std::string::npos);
  // The job being there shows that the start went on to the scheduler despite the failed backup.
  EXPECT_TRUE(scheduler.has_job("payment_poll"));
}

TEST_F(StartupTest, PollIntervalIsAtLeastOneMinute) {
  store::init_db();
  // A missing or unreadable value gives 5 minutes; a number below 1 is raised to 1 and does not
  // fall back to 5.
  struct Case {
    const char* stored;
    int minutes;
  } cases[] = {{nullptr, 5}, {"0", 1}, {"-3", 1}, {"abc", 5}, {"12", 12}};
  for (const auto& c : cases) {
    store::Session db;
    db.exec("DELETE FROM settings");
    db.commit();
    if (c.stored) store::setting_set(db, "payment.poll_interval_minutes", c.stored);
    EXPECT_EQ(payment_poll_interval(db), std::chrono::minutes{c.minutes})
        << (c.stored ? c.stored : "absent");
  }
}

class SchedulerRouteTest : public kv::testing::ServerTest {};

TEST_F(SchedulerRouteTest, RunsTheDailyCheckNow) {
  auto r = post("/api/scheduler/run");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"success":true,"message":"Verificación completada"})");
  // The route answers once the check is done, so its time is there on the very next request.
  EXPECT_TRUE(get("/api/health").json["last_cron_run"].is_string());
}

}  // namespace
}  // namespace kv::jobs
