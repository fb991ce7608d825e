// The owner's alerts: each cause raised once, held back for an hour of UTC
// time (also across the shop's clock changes), raised again after it; the
// conditions the monitor checks (WhatsApp down with messages waiting, a
// message failing three sends in a row, a nearly full disk); and the routes
// that list and dismiss them. Real SQLite, the real frame, the fake local
// WhatsApp service and a fake clock in the shop's zone.

#include "messaging/alerts.h"
#include "messaging/testing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "messaging/alert_checks.h"
#include "messaging/notification_fixtures.h"
#include "messaging/notification_queue.h"
#include "support/fake_wa_service.h"
#include "support/test_server.h"
#include "support/time_zone.h"

namespace kv::messaging {
namespace {

using namespace kv::testing;
using Json = nlohmann::ordered_json;
using std::chrono::minutes;

// The ull suffix makes this a 64-bit product, so figures such as 2000 * GB below do not overflow a
// 32-bit int.
constexpr std::uint64_t GB = 1024ull * 1024 * 1024;

class AlertsTest : public ServerTest {
 protected:
  // The order matters: the clock is in place before anything is stored, and the fake service must
  // exist before its address can go into the environment variable. One client with one
  // subscription is enough, since the tests hang their notifications on sub_.
  void SetUp() override {
    ServerTest::SetUp();
    // 14:00 UTC, which is 10:00 in Santiago in May. The routes report UTC, so the times expected
    // below count from 14:00.
    clock_ = FakeClock::in_system_zone(make_timestamp(2024, 5, 10, 14));
    set_clock_for_test(clock_);
    // Stands in for the desktop notification and keeps what would have been shown. It captures
    // this, so TearDown has to remove it before the fixture is destroyed.
    MessagingState::current().set_native_notifier([this](std::string_view title,
                                                         std::string_view body,
                                                         std::string_view link, NotifySound) {
      shown_.push_back(std::string(title) + " | " + std::string(body) + " | " + std::string(link));
      return true;
    });
    set_send_pause_for_test(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
    set_fire_delay_scale_for_test(0.01);
    fake_ = std::make_unique<FakeWaService>();
    url_ = std::make_unique<ScopedEnv>("KAVORIN_WA_SERVICE_URL", fake_->url());
    client_ = insert_client("Ana Pérez", "+56 9 1234 5678");
    sub_ = insert_subscription(client_, insert_service("Streaming Uno"));
  }
  void TearDown() override {
    // Sends started in the background may still be using the fake service, so they must end before
    // it and the notifier are taken away. The environment variable is then put back before the
    // service it points to goes.
    EXPECT_TRUE(wait_for_fired_threads_for_test(std::chrono::seconds(10)));
    MessagingState::current().set_native_notifier(nullptr);
    url_.reset();
    fake_.reset();
    ServerTest::TearDown();
  }

  // The stored alerts of a cause, newest first.
  std::vector<Json> alerts_of(std::string_view cause) {
    // Reads through the route rather than the table, and keeps the route's order. That is why
    // at(0) is the newest alert of the cause in the tests.
    std::vector<Json> out;
    for (const Json& a : get("/api/alerts").json)
      if (a["cause"] == cause) out.push_back(a);
    return out;
  }
  // Replaces the reading of the disk with fixed figures, so the result does not depend on the
  // machine running the tests. The figures are captured by value because the monitor outlives this
  // call.
  AlertMonitor monitor_with_space(std::uint64_t capacity, std::uint64_t available) {
    return AlertMonitor([capacity, available](const std::filesystem::path&) {
      return std::optional<DiskSpace>(DiskSpace{capacity, available});
    });
  }
  // A monitor that finds the disk roomy.
  AlertMonitor monitor() { return monitor_with_space(100 * GB, 50 * GB); }

  // As a member it is set before SetUp runs, so FakeClock::in_system_zone already finds the shop's
  // zone.
  ScopedTimeZone zone_{"America/Santiago"};
  std::shared_ptr<FakeClock> clock_;
  // What the notifier was given, one "title | body | link" string per notification shown.
  std::vector<std::string> shown_;
  std::unique_ptr<FakeWaService> fake_;
  std::unique_ptr<ScopedEnv> url_;
  int64_t client_ = 0;
  int64_t sub_ = 0;
};

TEST_F(AlertsTest, EachCauseIsRaisedOnceAnHourThenAgain) {
  // One draft for each of six causes. The payment's cause carries its number, so two payments are
  // two causes.
  const AlertDraft drafts[] = {
      alert::whatsapp_disconnected(2), alert::delivery_failing(1),
      alert::daily_check_failed(),     alert::backup_failed(),
      alert::disk_low(300ull << 20),   alert::payment_received(7, "Ana pagó CLP 5000.00"),
  };
  for (const AlertDraft& d : drafts) {
    SCOPED_TRACE(d.cause);
    shown_.clear();
    // Taken anew for each draft because the clock moves on an hour per draft and is not set back.
    const Timestamp start = clock_->now_utc();
    EXPECT_EQ(raise_alert(d), Raised::New);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0], d.title + " | " + d.text + " | " + d.toast_link);
    // At 59 minutes the repeat is held back, and at exactly 60 it is raised as new, so the hour
    // ends on the sixtieth minute and not after it.
    clock_->advance(minutes{59});
    EXPECT_EQ(raise_alert(d), Raised::Suppressed);
    EXPECT_EQ(shown_.size(), 1u);
    clock_->advance(minutes{1});
    EXPECT_EQ(raise_alert(d), Raised::New);
    EXPECT_EQ(shown_.size(), 2u);
    const auto kept = alerts_of(d.cause);
    ASSERT_EQ(kept.size(), 2u);
    // The new alert stands for the cause; the one before it is closed.
    EXPECT_EQ(kept[0]["raised_at"], format_iso_timestamp(start + minutes{60}));
    EXPECT_EQ(kept[0]["active"], true);
    EXPECT_EQ(kept[1]["active"], false);
  }
  // Every cause is its own: none held another back.
  EXPECT_EQ(get("/api/alerts").json.size(), 12u);
}

TEST_F(AlertsTest, TheHourHoldsAcrossTheShopsClockChanges) {
  struct Case {
    const char* change;
    Timestamp raised;            // UTC
    minutes local_gap_at_forty;  // what the local clock shows 40 minutes later
  };
  const Case cases[] = {
      // 23:50 local, then the clocks go back from 24:00 to 23:00.
      {"back", make_timestamp(2024, 4, 7, 2, 50), minutes{-20}},
      // 23:30 local, then the clocks skip from 24:00 to 01:00.
      {"forward", make_timestamp(2024, 9, 8, 3, 30), minutes{100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    // Checks the premise first: if the zone data lacked the change, the rest would pass without
    // testing anything. For "back", 02:50 UTC is 23:50 local and 03:30 UTC is 23:30, a gap of -20.
    // For "forward", 23:30 is followed by 01:10, a gap of 100.
    ASSERT_EQ(to_local(c.raised + minutes{40}) - to_local(c.raised), c.local_gap_at_forty);
    AlertDraft d = alert::backup_failed();
    // Gives each case a cause of its own, so the alert of one cannot hold back the other.
    d.cause += c.change;
    clock_->set_wall(c.raised);
    ASSERT_EQ(raise_alert(d), Raised::New);
    // In the "forward" case the local clock has already moved 100 minutes after 40 real ones, so
    // an hour measured in local time would end too early here.
    for (int later : {40, 59}) {
      clock_->set_wall(c.raised + minutes{later});
      EXPECT_EQ(raise_alert(d), Raised::Suppressed) << later;
    }
    // In the "back" case the local clock shows 23:50 again after a full hour, a gap of zero. Only
    // UTC time lets the alert through at this point.
    clock_->set_wall(c.raised + minutes{60});
    EXPECT_EQ(raise_alert(d), Raised::New);
  }
}

TEST_F(AlertsTest, ACauseBackWithinTheHourReopensItsAlertWithoutShowingItAgain) {
  const AlertDraft d = alert::disk_low(400ull << 20);
  ASSERT_EQ(raise_alert(d), Raised::New);
  // Closes the alert as if the disk had room again. This is not a dismissal, and the difference
  // decides what the next raise does.
  resolve_alert(cause::DISK_LOW);
  EXPECT_EQ(alerts_of(cause::DISK_LOW).at(0)["active"], false);
  clock_->advance(minutes{10});
  // Ten minutes after the first raise the same row becomes active again, and the count of shown
  // notifications stays at one.
  EXPECT_EQ(raise_alert(d), Raised::Reopened);
  EXPECT_EQ(alerts_of(cause::DISK_LOW).at(0)["active"], true);
  EXPECT_EQ(shown_.size(), 1u);
  // Dismissed, it stays dismissed and hidden for the rest of the hour.
  const int64_t id = alerts_of(cause::DISK_LOW).at(0)["id"];
  ASSERT_EQ(post("/api/alerts/" + std::to_string(id) + "/dismiss").status, 200);
  // The cause ends and comes back once more, 20 minutes after the first raise. This time the
  // owner's dismissal wins: the result is Suppressed instead of Reopened, and no second row
  // appears.
  resolve_alert(cause::DISK_LOW);
  clock_->advance(minutes{10});
  EXPECT_EQ(raise_alert(d), Raised::Suppressed);
  EXPECT_EQ(alerts_of(cause::DISK_LOW).size(), 1u);
}

TEST_F(AlertsTest, TheTableKeepsTheNewestAlertsOfAMonth) {
  raise_alert(alert::payment_received(1, "Ana pagó CLP 1.00"));
  // One minute past the keeping time, so the first payment's alert is too old by the time the
  // second is raised.
  clock_->advance(std::chrono::days{ALERT_KEEP_DAYS} + minutes{1});
  raise_alert(alert::payment_received(2, "Ana pagó CLP 2.00"));
  EXPECT_TRUE(alerts_of("payment:1").empty());
  EXPECT_EQ(alerts_of("payment:2").size(), 1u);
  // Adds ALERTS_KEPT alerts on top of payment:2, one more than the table keeps, so payment:2 drops
  // out and payment:3 becomes the oldest. The clock stands still meanwhile, so the order among
  // them cannot come from raised_at alone.
  for (int i = 3; i < 3 + ALERTS_KEPT; ++i)
    raise_alert(alert::payment_received(i, "Ana pagó CLP 3.00"));
  const Json all = get("/api/alerts").json;
  ASSERT_EQ(all.size(), size_t(ALERTS_KEPT));
  EXPECT_EQ(all.front()["cause"], "payment:" + std::to_string(2 + ALERTS_KEPT));
  EXPECT_EQ(all.back()["cause"], "payment:3");
}

// The same monitor is run again and again, because the five minutes are counted from one run to
// the next. With the clock starting at 14:00, the outage is first seen at 14:00, interrupted at
// 14:05, seen again at 14:06 and raised at 14:11.
TEST_F(AlertsTest, WhatsAppDownWithMessagesWaitingIsRaisedOnlyAfterFiveMinutes) {
  AlertMonitor m = monitor();
  fake_->set_state("disconnected");
  m.run();  // nothing waits: WhatsApp is not even asked
  EXPECT_TRUE(fake_->requests_to("/status").empty());
  insert_notification(sub_);

  m.run();
  clock_->advance(minutes{4});
  m.run();
  EXPECT_TRUE(alerts_of(cause::WHATSAPP_DISCONNECTED).empty());
  // Back for a moment: the five minutes start again.
  fake_->set_state("connected");
  clock_->advance(minutes{1});
  m.run();
  fake_->set_state("disconnected");
  clock_->advance(minutes{1});
  m.run();
  // It is now 14:10, ten minutes after the first sighting but four after the second. An alert here
  // would mean the moment of connection had not restarted the count.
  clock_->advance(minutes{4});
  m.run();
  EXPECT_TRUE(alerts_of(cause::WHATSAPP_DISCONNECTED).empty());
  EXPECT_TRUE(shown_.empty());

  clock_->advance(minutes{1});
  m.run();
  auto raised = alerts_of(cause::WHATSAPP_DISCONNECTED);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0]["title"], "WhatsApp desconectado");
  EXPECT_EQ(raised[0]["link"], "#/whatsapp");
  EXPECT_NE(raised[0]["text"].get<std::string>().find("hay 1 mensaje esperando"),
            std::string::npos);
  ASSERT_EQ(shown_.size(), 1u);
  // The stored link is only the page's fragment, for use inside the app, while the notification
  // carries the full local address so that it can be opened from outside.
  EXPECT_NE(shown_[0].find("http://127.0.0.1:8282/#/whatsapp"), std::string::npos);

  clock_->advance(minutes{1});
  m.run();  // still down: not again within the hour
  EXPECT_EQ(shown_.size(), 1u);
  // Nothing in this test sends the waiting message, so it is the connection coming back that ends
  // the alert.
  fake_->set_state("connected");
  m.run();
  EXPECT_EQ(alerts_of(cause::WHATSAPP_DISCONNECTED).at(0)["active"], false);
}

// Each cycle tries the message once and leaves it pending after the failure, so the next cycle
// picks it up again. The first two failures raise nothing and the third raises the alert.
TEST_F(AlertsTest, AMessageFailingThreeSendsInARowIsRaisedUntilItIsQueuedAgain) {
  AlertMonitor m = monitor();
  const int64_t id = insert_notification(sub_);
  fake_->set_send_error("invalid wid");
  for (int attempt = 1; attempt <= FAILED_SENDS_TO_ALERT; ++attempt) {
    SCOPED_TRACE(attempt);
    auto_send_pending_wa();
    EXPECT_EQ(status_of(id), "pending");
    m.run();
    EXPECT_EQ(alerts_of(cause::DELIVERY_FAILING).size(), attempt < FAILED_SENDS_TO_ALERT ? 0u : 1u);
  }
  EXPECT_EQ(fake_->sent().size(), size_t(FAILED_SENDS_TO_ALERT));
  const Json raised = alerts_of(cause::DELIVERY_FAILING).at(0);
  EXPECT_EQ(raised["link"], "#/mensajes");
  // rfind with position 0 can only match at the start, so this checks how the text begins.
  EXPECT_EQ(raised["text"].get<std::string>().rfind("Un mensaje falló 3 veces seguidas.", 0), 0u);

  // Restored by the owner, it starts counting again and the alert ends.
  ASSERT_EQ(post("/api/notifications/" + std::to_string(id) + "/restore").status, 200);
  m.run();
  EXPECT_EQ(alerts_of(cause::DELIVERY_FAILING).at(0)["active"], false);
  auto_send_pending_wa();
  // Past the hour on purpose. A second alert could no longer be held back as a repeat, so its
  // absence shows that the count restarted: the message has one failure, not four.
  clock_->advance(minutes{61});
  m.run();
  EXPECT_EQ(alerts_of(cause::DELIVERY_FAILING).size(), 1u);
}

TEST_F(AlertsTest, OnlyFailuresInARowCount) {
  AlertMonitor m = monitor();
  const int64_t id = insert_notification(sub_);
  // Opens a new read session on each call, so it sees what the latest send committed. A NULL in
  // the column comes back as nullopt.
  const auto failed_sends = [&] {
    store::Session db(store::SessionMode::Read);
    return db.scalar_int("SELECT failed_sends FROM notification_logs WHERE id = ?", id);
  };
  fake_->set_send_error("timeout");
  auto_send_pending_wa();
  auto_send_pending_wa();
  EXPECT_EQ(failed_sends(), 2);
  // Queued again by the owner (its own send fails too), it counts from there.
  ASSERT_EQ(post("/api/notifications/" + std::to_string(id) + "/resend").status, 200);
  EXPECT_TRUE(wait_for_fired_threads_for_test(std::chrono::seconds(10)));
  auto_send_pending_wa();
  EXPECT_EQ(failed_sends(), 2);
  m.run();
  EXPECT_TRUE(alerts_of(cause::DELIVERY_FAILING).empty());
  // A send that works forgets them.
  fake_->set_send_error(std::nullopt);
  auto_send_pending_wa();
  EXPECT_EQ(status_of(id), "sent");
  // The row is still there, as its status shows, so nullopt means the count was cleared to NULL
  // rather than set to 0.
  EXPECT_EQ(failed_sends(), std::nullopt);
}

TEST_F(AlertsTest, ANearlyFullDiskIsRaisedFromTheFreeSpaceOfTheDataFolder) {
  std::filesystem::path asked;
  // Notes which folder it is asked about, and reports 6 GB free of 100, just above the five
  // percent limit.
  AlertMonitor roomy([&](const std::filesystem::path& dir) {
    asked = dir;
    return std::optional<DiskSpace>(DiskSpace{100 * GB, 6 * GB});
  });
  roomy.run();
  EXPECT_EQ(asked, kv::data_dir());
  EXPECT_TRUE(alerts_of(cause::DISK_LOW).empty());

  // 400 MB of 2000 GB is under both limits. The text names the free space in whole megabytes.
  monitor_with_space(2000 * GB, 400ull << 20).run();
  const auto raised = alerts_of(cause::DISK_LOW);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0]["link"], "#/respaldos");
  EXPECT_EQ(raised[0]["text"].get<std::string>().rfind("Quedan 400 MB libres", 0), 0u);
  // An unreadable figure changes nothing; room again ends the alert.
  AlertMonitor([](const std::filesystem::path&) { return std::optional<DiskSpace>(); }).run();
  EXPECT_EQ(alerts_of(cause::DISK_LOW).at(0)["active"], true);
  roomy.run();
  EXPECT_EQ(alerts_of(cause::DISK_LOW).at(0)["active"], false);
}

TEST(DiskNearlyFull, UnderFiveHundredMegabytesOrFivePercent) {
  struct Case {
    std::uint64_t capacity, available;
    bool full;
  };
  // 6 of 100 GB is 6 percent and passes, 4 is under five percent. On the 4 GB disk five percent is
  // about 205 MB, so there the 500 MB limit decides, and exactly 500 MB is not under it. A
  // capacity of zero must not upset the percentage: the free space alone then gives the answer.
  const Case cases[] = {
      {100 * GB, 6 * GB, false},
      {100 * GB, 4 * GB, true},
      {4 * GB, 499ull << 20, true},
      {4 * GB, 500ull << 20, false},
      {0, 0, true},
      {0, 1 * GB, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(disk_nearly_full({c.capacity, c.available}), c.full)
        << c.capacity << " " << c.available;
}

TEST_F(AlertsTest, TheRoutesListNewestFirstAndDismiss) {
  raise_alert(alert::backup_failed());
  // Sets the two alerts a minute apart, which gives the payment the 14:01 expected below.
  clock_->advance(minutes{1});
  raise_alert(alert::payment_received(9, "Ana pagó CLP 5000.00"));
  Json list = get("/api/alerts").json;
  ASSERT_EQ(list.size(), 2u);
  const int64_t payment = list[0]["id"];
  // Json is ordered_json, which compares objects as sequences, so this fixes the order of the keys
  // as well as their values.
  EXPECT_EQ(list[0], (Json{{"id", payment},
                           {"cause", "payment:9"},
                           {"title", "Pago recibido"},
                           {"text", "Ana pagó CLP 5000.00"},
                           {"link", "#/pagos"},
                           {"raised_at", "2024-05-10T14:01:00"},
                           {"active", true},
                           {"dismissed", false}}));
  EXPECT_EQ(list[1]["cause"], "backup_failed");

  auto r = post("/api/alerts/" + std::to_string(payment) + "/dismiss");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, (Json{{"success", true}}));
  // Dismissing an alert twice succeeds both times, so a repeated click is no error.
  EXPECT_EQ(post("/api/alerts/" + std::to_string(payment) + "/dismiss").status, 200);
  list = get("/api/alerts").json;
  EXPECT_EQ(list[0]["dismissed"], true);
  EXPECT_EQ(list[1]["dismissed"], false);

  // A well-formed id without an alert is 404, while an id that is not a number is refused as 422.
  r = post("/api/alerts/999999/dismiss");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json["detail"], "Alerta no encontrada");
  EXPECT_EQ(post("/api/alerts/x/dismiss").status, 422);
}

}  // namespace
}  // namespace kv::messaging
