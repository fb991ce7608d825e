/*
 * Runs the daily check on a small real database and reads back what it left: queued notifications,
 * expelled subscriptions, the owner's summary, the wake-up of the sender and the time of the last
 * run. The fixture fixes the clock at UTC-3 and swaps the check's outside effects for recorders,
 * so tests add subscriptions at a distance from today, run the check and compare. Clock, effects
 * and last run belong to the process, so the fixture sets them before each test. Other tests cover
 * the local-day rule for duplicates, the rollback of a failed run, its lock and the routes that
 * configure the reminder days.
 */
#include "messaging/daily_check.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/clock.h"
#include "crypto/field_cipher.h"
#include "messaging/message_texts.h"
#include "messaging/notification_day.h"
#include "messaging/reminders.h"
#include "messaging/testing.h"
#include "store/session.h"
#include "support/test_server.h"
#include "support/process_state.h"

namespace kv::messaging {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Local time is UTC-3 throughout; "today" is 2024-05-10 unless a test moves
// the clock.
constexpr auto OFFSET = std::chrono::minutes{-180};

// Turns a local wall time into UTC. Subtracting the negative offset adds three hours, so 10:00
// local becomes 13:00 UTC.
Timestamp local_time(int y, unsigned mo, unsigned d, int h, int mi = 0) {
  return make_timestamp(y, mo, d, h, mi) - OFFSET;
}

// The part of a notification_logs row the tests compare. The defaulted equality lets whole vectors
// be checked at once, order included.
struct Notification {
  int64_t subscription_id;
  std::string type;
  std::string status;
  bool operator==(const Notification&) const = default;
};

class DailyCheckTest : public kv::testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    clock_ = std::make_shared<FakeClock>(local_time(2024, 5, 10, 10), OFFSET);
    set_clock_for_test(clock_);
    // The last run is kept by the process, not the database, so a value from an earlier test would
    // otherwise still be there.
    set_last_cron_run(std::nullopt);
    // Records the summary instead of showing it, and the requested delay instead of starting the
    // sender. Queued rows therefore stay pending, as the tests expect.
    set_daily_check_effects_for_test({
        .notify =
            [this](std::string_view title, std::string_view message) {
              summaries_.emplace_back(std::string(title) + " | " + std::string(message));
              return true;
            },
        .fire_auto_sender = [this](int delay) { fired_.push_back(delay); },
    });
    store::Session db;
    db.exec(
        "INSERT INTO clients (name, whatsapp, phone_country, active) "
        "VALUES ('Ana', '+56911111111', 'CL', 1)");
    client_id_ = db.last_insert_id();
    db.exec("INSERT INTO services (name, icon, color) VALUES ('Cine Prueba', '📺', '#111111')");
    service_id_ = db.last_insert_id();
    db.commit();
  }
  void TearDown() override {
    set_last_cron_run(std::nullopt);
    ServerTest::TearDown();
  }

  // Follows the fake clock, so it changes when a test moves the clock past local midnight.
  Date today() const { return local_today(); }

  // Stores the status exactly as given, whatever the end date says, so a test can begin with a
  // subscription that has lapsed but is still active. Without account_id the column is NULL and
  // the messages carry only the profile.
  int64_t add_subscription(Date end, const char* status = "active",
                           std::optional<int64_t> account_id = std::nullopt) {
    store::Session db;
    db.exec(
        "INSERT INTO subscriptions (client_id, service_id, account_id, profile_name, "
        "profile_pin, start_date, end_date, price, status, notes, created_at) "
        "VALUES (?, ?, ?, 'Perfil 2', '1234', '2024-01-01', ?, 5000, ?, '', ?)",
        client_id_, service_id_, account_id, format_date(end), status,
        format_db_timestamp(utcnow()));
    const int64_t id = db.last_insert_id();
    db.commit();
    return id;
  }

  // Ordered by id, which is the order of queueing. Tests rely on it to check that reminders come
  // before expulsions.
  std::vector<Notification> notifications() {
    store::Session db(store::SessionMode::Read);
    auto st = db.query("SELECT subscription_id, type, status FROM notification_logs ORDER BY id");
    std::vector<Notification> out;
    while (st.executeStep())
      out.push_back(
          {st.getColumn(0).getInt64(), st.getColumn(1).getString(), st.getColumn(2).getString()});
    return out;
  }

  // The text goes through read_secret because message is a secret column and cannot be compared as
  // it is stored. With no matching row the result is an empty string.
  std::string message_of(int64_t sid, const std::string& type) {
    store::Session db(store::SessionMode::Read);
    auto st = db.query(
        "SELECT message FROM notification_logs WHERE subscription_id = ? AND type = ?", sid, type);
    if (!st.executeStep()) return "";
    return store::read_secret(st.getColumn(0));
  }

  std::string status_of(int64_t sid) {
    store::Session db(store::SessionMode::Read);
    auto st = db.query("SELECT status FROM subscriptions WHERE id = ?", sid);
    st.executeStep();
    return st.getColumn(0).getString();
  }

  // Commits in a session of its own, so the statement is visible to the check, which opens another
  // one.
  void sql(const std::string& statement) {
    store::Session db;
    db.exec(statement);
    db.commit();
  }

  int64_t client_id_ = 0;
  int64_t service_id_ = 0;
  std::shared_ptr<FakeClock> clock_;
  std::vector<std::string> summaries_;
  std::vector<int> fired_;
};

TEST_F(DailyCheckTest, DefaultsQueueRemindersByDistanceToEndDate) {
  const Date t = today();
  struct Case {
    int days_from_today;
    const char* status;
    const char* expected_type;  // nullptr: nothing queued
  };
  // With the default days of 3, 1 and 0 before and 1 after, a subscription ending in two days gets
  // nothing, nor does one that lapsed two days ago. Status matters too: a cancelled one is skipped
  // even a day before its end, while an expelled one still gets the reminder of the day after.
  const Case cases[] = {
      {3, "active", "reminder_3d"}, {1, "active", "reminder_1d"},   {2, "active", nullptr},
      {1, "cancelled", nullptr},    {-1, "expelled", "overdue_1d"}, {-2, "expelled", nullptr},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases)
    ids.push_back(add_subscription(t + std::chrono::days{c.days_from_today}, c.status));

  run_daily_check();

  // Built from the table in order, leaving out the cases that expect nothing. Comparing the full
  // list also catches a row too many.
  std::vector<Notification> expected;
  for (size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].expected_type) expected.push_back({ids[i], cases[i].expected_type, "pending"});
  EXPECT_EQ(notifications(), expected);
  // The three-day reminder is the multi-day text with the subscription's profile.
  EXPECT_EQ(message_of(ids[0], "reminder_3d"),
            reminder_msg("Ana", "Cine Prueba", t + std::chrono::days{3},
                         {.profile_name = "Perfil 2", .profile_pin = "1234"}, 3));
  EXPECT_EQ(status_of(ids[4]), "expelled");
  // The configuration row is created with the defaults on first use.
  auto cfg = get("/api/reminders/config");
  EXPECT_EQ(cfg.json["days_before"], Json::parse("[3,1,0]"));
  EXPECT_EQ(cfg.json["days_after"], Json::parse("[1]"));
  EXPECT_TRUE(cfg.json.contains("updated_at"));
}

TEST_F(DailyCheckTest, ReminderCarriesAccountAccessAndNewestPendingLink) {
  // The account has the fixed id 1 so that the subscription below can refer to it.
  sql("INSERT INTO service_accounts (id, service_id, alias, account_email, account_password, "
      "access_url, access_token, max_slots, model, monthly_cost, cost_cycle) VALUES "
      "(1, " +
      std::to_string(service_id_) +
      ", 'Cuenta A', 'a@x.cl', 'clave', 'https://panel', 'tok', 4, 'perfiles', 0, 'monthly')");
  const int64_t sid = add_subscription(today() + std::chrono::days{1}, "active", 1);
  sql("INSERT INTO payment_links (subscription_id, gateway, amount, currency, link_url, status, "
      "created_at) VALUES "
      "(" +
      std::to_string(sid) +
      ", 'mercadopago', 1, 'CLP', 'https://old', 'pending', '2024-05-01 10:00:00.000000'),"
      "(" +
      std::to_string(sid) +
      ", 'mercadopago', 1, 'CLP', 'https://new', 'pending', '2024-05-08 10:00:00.000000'),"
      "(" +
      std::to_string(sid) +
      ", 'mercadopago', 1, 'CLP', 'https://paid', 'paid', '2024-05-09 10:00:00.000000')");
  sql("INSERT INTO settings (key, value) VALUES ('payment.bank_name', 'Banco Uno')");

  run_daily_check();

  // bank_transfer_block reads the bank setting from the database, so the expected text needs a
  // session too.
  store::Session db;
  const AccessFields access{.profile_name = "Perfil 2",
                            .profile_pin = "1234",
                            .email = "a@x.cl",
                            .password = "clave",
                            .access_url = "https://panel",
                            .access_token = "tok"};
  EXPECT_EQ(message_of(sid, "reminder_1d"),
            reminder_msg("Ana", "Cine Prueba", today() + std::chrono::days{1}, access, 1,
                         "https://new", bank_transfer_block(db)));
}

// Three accounts with two secrets each make six derivations. Decrypting per subscription instead
// would take eighteen, as three subscriptions share each account.
TEST_F(DailyCheckTest, OlderAccountSecretsAreDecryptedOncePerAccount) {
  // Secrets written one salt per value, as before epochs: each costs one key
  // derivation, however many subscriptions share its account.
  const std::string pass = crypto::export_passphrase();
  std::vector<int64_t> subs;
  for (int a = 1; a <= 3; ++a) {
    store::Session db;
    db.exec(
        "INSERT INTO service_accounts (id, service_id, alias, account_email, account_password, "
        "access_url, access_token, max_slots, model, monthly_cost, cost_cycle) "
        "VALUES (?, ?, 'Cuenta', '', ?, '', ?, 4, 'perfiles', 0, 'monthly')",
        a, service_id_, crypto::encrypt("clave-" + std::to_string(a), pass),
        crypto::encrypt("tok-" + std::to_string(a), pass));
    // Commits before add_subscription is called, since that writes through another session while
    // this one is still open, and SQLite allows one writer at a time.
    db.commit();
    for (int k = 0; k < 3; ++k)
      subs.push_back(add_subscription(today() + std::chrono::days{1}, "active", a));
  }
  // Comes after the secrets are written, so that the keys derived to encrypt them neither help the
  // run nor add to the count checked below.
  kv::testing::restart_crypto();

  run_daily_check();

  EXPECT_LE(crypto::key_derivations_for_test(), 6u + 1u);  // six secrets, the epoch's key
  for (size_t i = 0; i < subs.size(); ++i) {
    // Subscriptions were added three per account, so i / 3 + 1 gives the account: 0 to 2 belong to
    // 1, 3 to 5 to 2, and 6 to 8 to 3.
    const std::string message = message_of(subs[i], "reminder_1d");
    EXPECT_NE(message.find("clave-" + std::to_string(i / 3 + 1)), std::string::npos) << message;
    EXPECT_NE(message.find("tok-" + std::to_string(i / 3 + 1)), std::string::npos) << message;
  }
}

// paid_at is stored in UTC; "since midnight" is the shop's local midnight
// (03:00 UTC here), so a payment late on the previous local evening, already
// the 10th in UTC, does not count.
TEST_F(DailyCheckTest, EndingTodayIsExpelledUnlessPaidSinceLocalMidnight) {
  struct Case {
    std::optional<Timestamp> paid_at;  // nullopt: no payment
    const char* expected_status;
  };
  // The two cases around midnight fix the limit: 23:59 on the 9th is 02:59 UTC and does not count,
  // while 00:00 on the 10th is 03:00 UTC and does.
  const Case cases[] = {
      {std::nullopt, "expelled"},
      {local_time(2024, 5, 9, 23, 59), "expelled"},
      {make_timestamp(2024, 5, 10, 0, 30), "expelled"},  // 21:30 local on the 9th
      {local_time(2024, 5, 10, 0, 0), "active"},
      {local_time(2024, 5, 10, 9, 30), "active"},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    ids.push_back(add_subscription(today()));
    if (c.paid_at)
      sql("INSERT INTO payments (subscription_id, amount, method, notes, paid_at) VALUES (" +
          std::to_string(ids.back()) + ", 5000, 'efectivo', '', '" +
          format_db_timestamp(*c.paid_at) + "')");
  }

  run_daily_check();

  std::vector<Notification> expected;
  // Everyone gets the reminder of the last day, paid or not, and all those rows come before the
  // first expulsion. The check thus finishes the reminders before it expels anyone.
  for (int64_t id : ids) expected.push_back({id, "reminder_0d", "pending"});
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(status_of(ids[i]), cases[i].expected_status) << i;
    if (std::string(cases[i].expected_status) == "expelled")
      expected.push_back({ids[i], "expelled", "pending"});
  }
  EXPECT_EQ(notifications(), expected);
  EXPECT_EQ(message_of(ids[0], "expelled"), expelled_msg("Ana", "Cine Prueba"));
}

// Five days late is outside the default reminder days, so long_gone is only expelled. The one that
// ended yesterday gets its overdue reminder and is expelled in the same run, and the second run
// must repeat neither, although both are expelled by then.
TEST_F(DailyCheckTest, OverdueActiveIsExpelledOnceAndAnExpelledOneStillGetsItsReminder) {
  const int64_t long_gone = add_subscription(today() - std::chrono::days{5});
  const int64_t yesterday = add_subscription(today() - std::chrono::days{1});

  run_daily_check();
  clock_->advance(10min);
  run_daily_check();

  EXPECT_EQ(status_of(long_gone), "expelled");
  EXPECT_EQ(status_of(yesterday), "expelled");
  const std::vector<Notification> expected{{yesterday, "overdue_1d", "pending"},
                                           {long_gone, "expelled", "pending"},
                                           {yesterday, "expelled", "pending"}};
  EXPECT_EQ(notifications(), expected);
}

TEST_F(DailyCheckTest, SecondRunAddsNothingAndShowsNoSecondSummary) {
  add_subscription(today() + std::chrono::days{3});
  add_subscription(today() + std::chrono::days{1});
  add_subscription(today() - std::chrono::days{4});

  run_daily_check();
  const auto first = notifications();
  clock_->advance(10min);
  run_daily_check();

  EXPECT_EQ(notifications(), first);
  // Two reminders, for three days and one day ahead, and one expulsion, for the subscription four
  // days late. The second run finds nothing new and so shows no summary.
  EXPECT_EQ(summaries_,
            std::vector<std::string>{"Kavorin — Resumen del día | 2 recordatorio(s) nuevos · "
                                     "1 suscripción(es) vencida(s)"});
  // The sender is woken after both runs, even the one that queued nothing, so messages still
  // waiting get another try.
  EXPECT_EQ(fired_, (std::vector<int>{3, 3}));
  EXPECT_EQ(last_cron_run(), utcnow());
}

// The day of a notification is the local day: a run late in the local
// evening (already the next UTC day) finds the morning's rows, and the
// first run after local midnight queues the next day's.
TEST_F(DailyCheckTest, NotificationDayIsTheLocalDay) {
  const int64_t due_in_3 = add_subscription(make_date(2024, 5, 13));
  // Four days away on the 10th and three on the 11th, so its reminder shows which day a run takes
  // as today.
  const int64_t due_in_4 = add_subscription(make_date(2024, 5, 14));

  clock_->set(local_time(2024, 5, 10, 10));
  run_daily_check();
  // By the UTC date it is already the 11th here, and a check that used it would queue the reminder
  // for the 14th three hours too early.
  clock_->set(local_time(2024, 5, 10, 22));  // 01:00 UTC on the 11th
  run_daily_check();
  EXPECT_EQ(notifications(), (std::vector<Notification>{{due_in_3, "reminder_3d", "pending"}}));

  // Five minutes into the new local day. The subscription ending on the 13th is now two days away
  // and gets nothing more.
  clock_->set(local_time(2024, 5, 11, 0, 5));
  run_daily_check();
  EXPECT_EQ(notifications(), (std::vector<Notification>{{due_in_3, "reminder_3d", "pending"},
                                                        {due_in_4, "reminder_3d", "pending"}}));
}

TEST_F(DailyCheckTest, FindTodaysNotificationUsesTheLocalDayBounds) {
  const int64_t sid = add_subscription(today() + std::chrono::days{9});
  // Local day 2024-05-10 is [03:00 UTC on the 10th, 03:00 UTC on the 11th).
  sql("INSERT INTO notification_logs (subscription_id, type, message, status, created_at) VALUES "
      "(" +
      std::to_string(sid) +
      ", 'welcome', '', 'sent', '2024-05-10 02:59:59.999999'),"
      "(" +
      std::to_string(sid) +
      ", 'renewal', '', 'sent', '2024-05-11 02:59:59.999999'),"
      "(" +
      std::to_string(sid) + ", 'invite_link', '', 'sent', '2024-05-11 03:00:00.000000')");
  store::Session db;
  EXPECT_FALSE(find_todays_notification(db, sid, "welcome"));
  EXPECT_TRUE(find_todays_notification(db, sid, "renewal"));
  EXPECT_FALSE(find_todays_notification(db, sid, "invite_link"));
}

TEST_F(DailyCheckTest, TheIndexAgreesWithTheLocalDayAndARefusalKeepsEarlierWork) {
  const int64_t sid = add_subscription(today() + std::chrono::days{9});
  // Yesterday locally, but the same UTC date as now (13:00 UTC on the 10th):
  // the local-day rule allows today's reminder, and so does the index.
  sql("INSERT INTO notification_logs (subscription_id, type, message, status, created_at, "
      "local_day) VALUES (" +
      std::to_string(sid) + ", 'reminder_9d', '', 'sent', '2024-05-10 01:00:00.000000', " +
      "'2024-05-09')");
  // A row of today that the look-up cannot see (another writer's, at the
  // same instant): only the index stands in the way.
  sql("INSERT INTO notification_logs (subscription_id, type, message, status, created_at, "
      "local_day) VALUES (" +
      std::to_string(sid) + ", 'reminder_7d', '', 'pending', NULL, '2024-05-10')");
  // Everything from here to the commit is one transaction. The note is written first to show that
  // a refused notification undoes only itself and not the work before it.
  store::Session db;
  db.exec("UPDATE subscriptions SET notes = 'kept' WHERE id = ?", sid);
  EXPECT_TRUE(safe_add_notification(db, sid, "reminder_9d", "texto"));
  EXPECT_FALSE(safe_add_notification(db, sid, "reminder_7d", "texto"));
  EXPECT_TRUE(safe_add_notification(db, sid, "reminder_8d", "texto"));
  // The same type was added a moment ago in this session, so a second one for the same day is
  // refused before any commit.
  EXPECT_FALSE(safe_add_notification(db, sid, "reminder_8d", "texto"));
  db.commit();
  // Two rows inserted by hand plus the two accepted ones. Three of them carry today's local_day,
  // as the first reminder_9d belongs to the 9th.
  EXPECT_EQ(notifications().size(), 4u);
  store::Session check(store::SessionMode::Read);
  EXPECT_EQ(*check.scalar_int("SELECT count(*) FROM subscriptions WHERE notes = 'kept'"), 1);
  EXPECT_EQ(
      *check.scalar_int("SELECT count(*) FROM notification_logs WHERE local_day = '2024-05-10'"),
      3);
}

TEST_F(DailyCheckTest, FailingRunLeavesNothingButStillRecordsAndWakesTheSender) {
  const int64_t reminded = add_subscription(today() + std::chrono::days{3});
  const int64_t lapsed = add_subscription(today() - std::chrono::days{2});
  // Makes the database refuse the expulsion of one subscription. Reminders are queued before
  // expulsions, so by then the run has work behind it that must be undone.
  sql("CREATE TRIGGER refuse_expel BEFORE UPDATE OF status ON subscriptions WHEN NEW.id = " +
      std::to_string(lapsed) + " BEGIN SELECT RAISE(ABORT, 'refused for the test'); END");

  run_daily_check();

  // The reminder for the healthy subscription is gone as well, because a run is one transaction
  // that is kept or dropped whole.
  EXPECT_TRUE(notifications().empty());
  EXPECT_EQ(status_of(reminded), "active");
  EXPECT_EQ(status_of(lapsed), "active");
  EXPECT_FALSE(get("/api/reminders/config").json.contains("updated_at"));  // row rolled back
  EXPECT_TRUE(summaries_.empty());
  // Waking the sender and recording the time do not depend on the run's success, so messages
  // queued earlier still go out and the failed run counts as a run.
  EXPECT_EQ(fired_, std::vector<int>{3});
  EXPECT_EQ(last_cron_run(), utcnow());
}

TEST_F(DailyCheckTest, AFailingRunRaisesTheOwnersAlertAndAGoodRunEndsIt) {
  const int64_t lapsed = add_subscription(today() - std::chrono::days{2});
  sql("CREATE TRIGGER refuse_expel BEFORE UPDATE OF status ON subscriptions WHEN NEW.id = " +
      std::to_string(lapsed) + " BEGIN SELECT RAISE(ABORT, 'refused for the test'); END");
  run_daily_check();
  // Two failures leave one alert, as the cause is the same and its hour has not passed.
  run_daily_check();  // the next run ten minutes later fails the same way
  auto alerts = get("/api/alerts").json;
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["cause"], "daily_check_failed");
  EXPECT_EQ(alerts[0]["title"], "Falló la revisión diaria");
  const std::string text = alerts[0]["text"];
  EXPECT_NE(text.find("Se reintenta sola cada 10 minutos; si este aviso sigue"), std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("revisá el registro kavorin.log.")) << text;
  EXPECT_EQ(alerts[0]["link"], "#/inicio");
  EXPECT_EQ(alerts[0]["active"], true);

  // With the obstacle gone, the next run both ends the alert and does the expulsion that was left
  // over. A failed run therefore needs no repair by hand.
  sql("DROP TRIGGER refuse_expel");
  run_daily_check();
  alerts = get("/api/alerts").json;
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["active"], false);
  EXPECT_EQ(status_of(lapsed), "expelled");
}

TEST_F(DailyCheckTest, RunFindingTheLockTakenReturnsAtOnce) {
  // A reminder is due, so a run that went ahead in spite of the lock would leave a row behind.
  add_subscription(today() + std::chrono::days{1});
  {
    // The lock is held by this thread, so the run must come from another one.
    DailyCheckLockHolderForTest held;
    // Joined while the lock is still held: a run that waited for it instead of returning would
    // hang the test here.
    std::thread concurrent(run_daily_check);
    concurrent.join();
  }
  EXPECT_TRUE(notifications().empty());
  // Unlike a failed run, a skipped one records no time and does not wake the sender. That is left
  // to the run holding the lock.
  EXPECT_FALSE(last_cron_run().has_value());
  EXPECT_TRUE(fired_.empty());
}

TEST(SaneRange, DropsOutOfRangeAndRepeatsAndSortsDescending) {
  struct Case {
    std::vector<int64_t> in, out;
  };
  // The range goes from -30 to 60 with both ends included, so 90, -40, -31 and 61 are dropped. Of
  // repeated values one stays, and an empty list remains empty.
  const Case cases[] = {
      {{0, 1, 3, 1, 90}, {3, 1, 0}},
      {{5, 5, -40, 2}, {5, 2}},
      {{-30, 60, -31, 61}, {60, -30}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sane_range(c.in), c.out);
}

TEST_F(DailyCheckTest, ConfigRoutesStoreCleanedListsAndTheCheckFollowsThem) {
  // Reading the configuration does not create its row: the answer holds the defaults and has no
  // updated_at until a change or a check stores one.
  auto fresh = get("/api/reminders/config");
  EXPECT_EQ(fresh.body, R"({"days_before":[3,1,0],"days_after":[1]})");

  // The unusable values are cleaned out rather than refused, so 5, 5, -40, 2 is stored as 5, 2. An
  // empty list is a valid choice that turns those reminders off.
  auto put_r = put("/api/reminders/config",
                   {{"days_before", {5, 5, -40, 2}}, {"days_after", Json::array()}});
  EXPECT_EQ(put_r.body, R"({"success":true})");
  auto after = get("/api/reminders/config");
  EXPECT_EQ(after.json["days_before"], Json::parse("[5,2]"));
  EXPECT_EQ(after.json["days_after"], Json::array());
  EXPECT_EQ(after.json["updated_at"], "2024-05-10T13:00:00");
  {
    store::Session db(store::SessionMode::Read);
    auto st = db.query("SELECT days_before, days_after FROM reminder_config WHERE id = 1");
    ASSERT_TRUE(st.executeStep());
    EXPECT_EQ(st.getColumn(0).getString(), "5,2");
    EXPECT_EQ(st.getColumn(1).getString(), "");
  }
  // Would get the overdue reminder under the defaults, but days_after is now empty. Only the
  // subscription five days ahead is left to remind.
  const int64_t overdue = add_subscription(today() - std::chrono::days{1}, "expelled");
  const int64_t in_five = add_subscription(today() + std::chrono::days{5});
  run_daily_check();
  EXPECT_EQ(notifications(), (std::vector<Notification>{{in_five, "reminder_5d", "pending"}}));
  (void)overdue;

  // A list missing from the request goes back to its default, unlike the empty list sent above,
  // which is kept as empty.
  EXPECT_EQ(put("/api/reminders/config", Json::object()).status, 200);
  auto defaults = get("/api/reminders/config");
  EXPECT_EQ(defaults.json["days_before"], Json::parse("[3,1,0]"));
  EXPECT_EQ(defaults.json["days_after"], Json::parse("[1]"));

  // A list with a text in it, a number in place of a list, and a fraction. Each is refused as a
  // whole, and the last check shows that the stored days stay as they were.
  for (const Json& bad :
       {Json{{"days_before", {1, "x"}}}, Json{{"days_after", 3}}, Json{{"days_before", {1.5}}}}) {
    auto r = put("/api/reminders/config", bad);
    EXPECT_EQ(r.status, 422) << bad.dump();
  }
  EXPECT_EQ(get("/api/reminders/config").json["days_before"], Json::parse("[3,1,0]"));
}

}  // namespace
}  // namespace kv::messaging
