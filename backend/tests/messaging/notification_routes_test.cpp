/*
 * Sends HTTP requests to the notification routes on a test server and checks both the answers and
 * the rows they change. Each test starts with one client, one service and a subscription joining
 * them, and adds rows to it with chosen statuses and dates. The list tests cover filters, order,
 * limits and paging, while the action tests cover status changes and whether a delivery follows.
 * Deliveries run on background threads against a fake WhatsApp service, so tests wait for those
 * threads before reading what was sent.
 */
#include "messaging/notifications_routes.h"

#include <atomic>

#include <gtest/gtest.h>

#include "messaging/notification_fixtures.h"
#include "messaging/notification_queue.h"
#include "messaging/testing.h"
#include "support/fake_wa_service.h"
#include "support/test_server.h"

namespace kv::messaging {
namespace {

using namespace kv::testing;
using Json = nlohmann::ordered_json;

// The clock stands still at this instant, so a sent_at written by a route can be compared with
// NOW_STORED as exact text.
const Timestamp NOW = make_timestamp(2024, 5, 10, 14, 30, 0, 250000);
constexpr const char* NOW_STORED = "2024-05-10 14:30:00.250000";

// A clock that moves on by a microsecond at every reading.
class TickingClock final : public Clock {
 public:
  // Keeps the time as a plain count of microseconds since the epoch, which can be advanced
  // atomically.
  explicit TickingClock(Timestamp start) : next_(start.time_since_epoch().count()) {}
  // The increment comes after the value is taken, so the first reading is the start time itself
  // and two readings never agree.
  Timestamp now_utc() const override { return Timestamp(std::chrono::microseconds(next_++)); }
  std::chrono::seconds utc_offset(Timestamp) const override { return std::chrono::seconds(0); }
  Monotonic monotonic() const override { return Monotonic(next_.load()); }

 private:
  // Mutable because reading the time is a const operation that moves it on, and atomic because
  // server threads may read it at once.
  mutable std::atomic<int64_t> next_;
};

// Puts a fake WhatsApp service behind the test server and prepares the client and subscription
// that the rows hang from.
class NotificationRoutesTest : public kv::testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    set_clock_for_test(std::make_shared<FakeClock>(NOW));
    // Pauses of one or two milliseconds and a start delay cut to a hundredth let the background
    // deliveries finish quickly.
    set_send_pause_for_test(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
    set_fire_delay_scale_for_test(0.01);
    fake_ = std::make_unique<FakeWaService>();
    url_ = std::make_unique<ScopedEnv>("KAVORIN_WA_SERVICE_URL", fake_->url());
    const auto service = insert_service("Streaming Uno", "🎬", "#e50914");
    client_ = insert_client("Ana Pérez", "+56 9 1234 5678", "CL", "@ana");
    sub_ = insert_subscription(client_, service);
  }
  void TearDown() override {
    // Threads are waited for first, while the fake still answers and the variable still points at
    // it. Dropping either earlier could leave a delivery calling a service that is gone.
    EXPECT_TRUE(wait_for_fired_threads_for_test(std::chrono::seconds(10)));
    url_.reset();
    fake_.reset();
    ServerTest::TearDown();
  }

  int64_t add(const std::string& status, Timestamp created, std::optional<Timestamp> sent = {}) {
    NotificationRow row;
    row.subscription_id = sub_;
    row.status = status;
    row.created_at = created;
    row.sent_at = sent;
    // The text keeps the status the row was created with, so it still says "Mensaje sent" after
    // the row has moved on.
    row.message = "Mensaje " + status;
    return insert_notification(row);
  }

  // Keeps the order of the list, so comparing the result checks the sorting as well as the
  // contents.
  static std::vector<int64_t> ids(const Json& list) {
    std::vector<int64_t> out;
    for (const auto& item : list) out.push_back(item["id"].get<int64_t>());
    return out;
  }

  std::unique_ptr<FakeWaService> fake_;
  std::unique_ptr<ScopedEnv> url_;
  int64_t client_ = 0;
  int64_t sub_ = 0;
};

// The five rows lie a day apart, which makes the expected order unambiguous. Without a filter the
// list behaves as with status=pending, and "all" is the one filter that shows the row in
// 'sending'.
TEST_F(NotificationRoutesTest, ListFiltersByStatusNewestFirst) {
  const auto pending_old = add("pending", make_timestamp(2024, 5, 1));
  const auto sent = add("sent", make_timestamp(2024, 5, 2), make_timestamp(2024, 5, 2, 1));
  const auto dismissed = add("dismissed", make_timestamp(2024, 5, 3));
  const auto sending = add("sending", make_timestamp(2024, 5, 4));
  const auto pending_new = add("pending", make_timestamp(2024, 5, 5));

  struct Case {
    std::string query;
    std::vector<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"", {pending_new, pending_old}},
      {"?status=pending", {pending_new, pending_old}},
      {"?status=sent", {sent}},
      {"?status=dismissed", {dismissed}},
      {"?status=all", {pending_new, sending, dismissed, sent, pending_old}},
  };
  for (const auto& c : cases) {
    auto r = get("/api/notifications" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    EXPECT_EQ(ids(r.json), c.expected) << c.query;
  }
}

TEST_F(NotificationRoutesTest, ListRefusesAnyOtherFilter) {
  // Each one is a near miss: a real status that isn't offered as a filter, wrong capitals, an
  // empty value, an unknown word and a list. An empty value is refused although leaving the
  // parameter out is fine.
  for (const char* status : {"sending", "PENDING", "", "failed", "all,sent"}) {
    auto r = get(std::string("/api/notifications?status=") + status);
    EXPECT_EQ(r.status, 400) << status;
    EXPECT_EQ(r.json["detail"],
              "status inválido: debe ser uno de ['all', 'dismissed', 'pending', 'sent']")
        << status;
  }
}

TEST_F(NotificationRoutesTest, ListItemsCarryTheSubscriptionsClientAndService) {
  NotificationRow row;
  row.subscription_id = sub_;
  row.message = "Hola Ana 👋\nTu acceso vence el *12/05/2024*";
  row.status = "sent";
  row.created_at = make_timestamp(2024, 5, 9, 8, 0, 0);
  // The 500 microseconds must come back as ".000500", whereas created_at, a whole second, is
  // written without a fraction.
  row.sent_at = make_timestamp(2024, 5, 9, 8, 0, 1, 500);
  const auto with_sub = insert_notification(row);
  // The same row is reused without a subscription, so there is no client or service to join. The
  // list must still include it, with empty names and a default icon and colour instead of nulls.
  row.subscription_id = std::nullopt;
  row.message = "Sin suscripción";
  row.sent_at = std::nullopt;
  row.created_at = make_timestamp(2024, 5, 8);
  row.encrypted = false;  // stored in clear before encryption existed
  const auto orphan = insert_notification(row);

  auto r = get("/api/notifications?status=all");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.json.size(), 2u);
  const Json expected_first = {{"id", with_sub},
                               {"subscription_id", sub_},
                               {"account_id", nullptr},
                               {"type", "renewal"},
                               {"message", "Hola Ana 👋\nTu acceso vence el *12/05/2024*"},
                               {"status", "sent"},
                               {"created_at", "2024-05-09T08:00:00"},
                               {"sent_at", "2024-05-09T08:00:01.000500"},
                               {"client_name", "Ana Pérez"},
                               {"client_whatsapp", "+56 9 1234 5678"},
                               {"client_telegram", "@ana"},
                               {"service_name", "Streaming Uno"},
                               {"service_icon", "🎬"},
                               {"service_color", "#e50914"},
                               {"delivery_status", nullptr},
                               {"delivery_status_at", nullptr}};
  EXPECT_EQ(r.json[0], expected_first);
  const Json& second = r.json[1];
  EXPECT_EQ(second["id"], orphan);
  EXPECT_EQ(second["subscription_id"], nullptr);
  EXPECT_EQ(second["message"], "Sin suscripción");
  EXPECT_EQ(second["sent_at"], nullptr);
  for (const char* key : {"client_name", "client_whatsapp", "client_telegram", "service_name"})
    EXPECT_EQ(second[key], "") << key;
  EXPECT_EQ(second["service_icon"], "🔔");
  EXPECT_EQ(second["service_color"], "#6366f1");
}

TEST_F(NotificationRoutesTest, ListStopsAtTwoHundredNewest) {
  {
    store::Session db;
    // Five rows more than the list returns, one minute apart. The newest is m204, and 200 rows
    // down from there ends at m5, so m0 to m4 are cut off.
    for (int i = 0; i < 205; ++i)
      db.exec(
          "INSERT INTO notification_logs (subscription_id, type, message, status, created_at) "
          "VALUES (?, 'welcome', ?, 'pending', ?)",
          sub_, "m" + std::to_string(i),
          format_db_timestamp(make_timestamp(2024, 1, 1) + std::chrono::minutes(i)));
    db.commit();
  }
  auto r = get("/api/notifications");
  ASSERT_EQ(r.json.size(), 200u);
  EXPECT_EQ(r.json.front()["message"], "m204");
  EXPECT_EQ(r.json.back()["message"], "m5");
}

TEST_F(NotificationRoutesTest, EachActionMovesAnyStatusAndAnswersSuccess) {
  fake_->set_state("disconnected");  // a resend's wake-up finds nothing to do
  const Timestamp earlier = make_timestamp(2024, 5, 1, 9);
  const std::string earlier_stored = format_db_timestamp(earlier);
  struct Case {
    std::string action;
    std::string status;
    // A null here means that the action must clear the column, which is why keeping it needs a
    // marker of its own.
    std::optional<std::string> sent_at;  // "(kept)" keeps the row's own
  };
  // Marking as sent stamps the current time, even on a row sent earlier. Dismissing leaves sent_at
  // alone, and both ways back to pending erase it.
  const std::vector<Case> cases = {
      {"sent", "sent", NOW_STORED},
      {"dismiss", "dismissed", "(kept)"},
      {"resend", "pending", std::nullopt},
      {"restore", "pending", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each action is tried from each of the four statuses, sixteen combinations in all, since none
    // of them may depend on where the row stood.
    for (const char* from : {"pending", "sending", "sent", "dismissed"}) {
      SCOPED_TRACE(c.action + " from " + from);
      // Rows that start as 'sent' are the ones given a timestamp, so "(kept)" means the earlier
      // time for them and null for the others.
      const bool had_sent_at = std::string(from) == "sent";
      const auto id = add(from, earlier, had_sent_at ? std::optional(earlier) : std::nullopt);
      auto r = post("/api/notifications/" + std::to_string(id) + "/" + c.action);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.json, Json({{"success", true}}));
      EXPECT_EQ(status_of(id), c.status);
      if (c.sent_at == "(kept)")
        EXPECT_EQ(sent_at_of(id), had_sent_at ? std::optional(earlier_stored) : std::nullopt);
      else
        EXPECT_EQ(sent_at_of(id), c.sent_at);
    }
  }
}

TEST_F(NotificationRoutesTest, HealthCountsThePendingOnesAfterEveryCommittedWrite) {
  fake_->set_state("disconnected");
  // Asks the server anew at each call, so the counts 0, 2, 1 and 0 follow the inserts, the
  // dismissal and the bulk marking, and an outdated count would show.
  auto pending = [&] { return get("/api/health").json["pending_notifications"]; };
  EXPECT_EQ(pending(), 0);
  const auto first = add("pending", NOW);
  add("pending", NOW);
  EXPECT_EQ(pending(), 2);
  ASSERT_EQ(post("/api/notifications/" + std::to_string(first) + "/dismiss").status, 200);
  EXPECT_EQ(pending(), 1);
  ASSERT_EQ(post("/api/notifications/mark-all-sent").status, 200);
  EXPECT_EQ(pending(), 0);
}

TEST_F(NotificationRoutesTest, ActionsOnAMissingNotificationAnswer404) {
  const auto id = add("pending", NOW);
  for (const char* action : {"sent", "dismiss", "resend", "restore"}) {
    auto r = post(std::string("/api/notifications/999/") + action);
    EXPECT_EQ(r.status, 404) << action;
    EXPECT_EQ(r.json["detail"], "Notificación no encontrada") << action;
  }
  // The one real row is still pending, so a wrong id didn't fall through to another row.
  EXPECT_EQ(status_of(id), "pending");
}

TEST_F(NotificationRoutesTest, ResendDeliversAgainShortlyAfter) {
  const auto id = add("sent", make_timestamp(2024, 5, 1), make_timestamp(2024, 5, 1));
  auto r = post("/api/notifications/" + std::to_string(id) + "/resend");
  ASSERT_EQ(r.status, 200);
  // The route answers before the message goes out. The delivery happens on a background thread,
  // which has to end before the fake's record is read.
  ASSERT_TRUE(wait_for_fired_threads_for_test(std::chrono::seconds(10)));
  ASSERT_EQ(fake_->sent().size(), 1u);
  EXPECT_EQ(fake_->sent()[0].phone, "56912345678");
  EXPECT_EQ(fake_->sent()[0].message, "Mensaje sent");
  EXPECT_EQ(status_of(id), "sent");
  // The row began with a sent_at of 1 May, so this value can come from the new delivery alone.
  EXPECT_EQ(sent_at_of(id), NOW_STORED);
}

TEST_F(NotificationRoutesTest, RestoreWaitsForTheNextCycle) {
  const auto id = add("dismissed", make_timestamp(2024, 5, 1));
  ASSERT_EQ(post("/api/notifications/" + std::to_string(id) + "/restore").status, 200);
  // Gives a delivery the chance to show itself if one had been started. Unlike a resend, a restore
  // must wake nothing, so the fake has seen no request at all, not even for its status.
  EXPECT_TRUE(wait_for_fired_threads_for_test(std::chrono::seconds(10)));
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_EQ(status_of(id), "pending");
  auto_send_pending_wa();  // the next cycle
  EXPECT_EQ(status_of(id), "sent");
}

TEST_F(NotificationRoutesTest, MarkAllSentTouchesOnlyPendingWithOneTimestamp) {
  const auto old_sent = make_timestamp(2024, 4, 1, 10);
  const auto p1 = add("pending", make_timestamp(2024, 5, 1));
  const auto p2 = add("pending", make_timestamp(2024, 5, 2));
  const auto p3 = add("pending", make_timestamp(2024, 5, 3));
  const auto sending = add("sending", make_timestamp(2024, 5, 4));
  const auto dismissed = add("dismissed", make_timestamp(2024, 5, 5));
  const auto sent = add("sent", make_timestamp(2024, 4, 1), old_sent);

  // Set after the rows are in place. With this clock, reading the time once per row would give
  // stamps a microsecond apart, and the equality check below would fail.
  set_clock_for_test(std::make_shared<TickingClock>(NOW));
  auto r = post("/api/notifications/mark-all-sent");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json, Json({{"success", true}}));
  const auto stamp = sent_at_of(p1);
  ASSERT_TRUE(stamp.has_value());
  // The stamp may be later than the start because other readings can come first. Comparing text
  // works since the stored form has fixed-width fields from year down to microsecond.
  EXPECT_GE(*stamp, NOW_STORED);
  for (auto id : {p1, p2, p3}) {
    EXPECT_EQ(status_of(id), "sent");
    EXPECT_EQ(sent_at_of(id), stamp);  // one reading of the clock for all
  }
  EXPECT_EQ(status_of(sending), "sending");
  EXPECT_EQ(status_of(dismissed), "dismissed");
  EXPECT_EQ(sent_at_of(dismissed), std::nullopt);
  // A row sent earlier keeps its own time, so the bulk update doesn't rewrite past deliveries.
  EXPECT_EQ(sent_at_of(sent), format_db_timestamp(old_sent));
  EXPECT_TRUE(fake_->requests().empty());  // marking is not sending
}

// Checks the filters together with the total in the X-Total-Count header. Ana has the first two
// rows and Beto the last two, under different services, so a search by name, number or service
// picks out one pair.
TEST_F(NotificationRoutesTest, PagesFilterByTypeLocalDaysAndClient) {
  const auto service = insert_service("Música Plus", "🎵", "#111111");
  const auto beto = insert_client("Beto Núñez", "+56 9 8765 4321", "CL", "");
  const auto beto_sub = insert_subscription(beto, service);
  const auto note = [&](int64_t sub, const char* type, const char* status, Timestamp created) {
    NotificationRow row;
    row.subscription_id = sub;
    row.type = type;
    row.status = status;
    row.created_at = created;
    return insert_notification(row);
  };
  // Builds a time in May 2024 from a day and an hour; the last two rows share the 10th and differ
  // by one hour, which settles their order.
  const auto at = [](int d, int h) { return make_timestamp(2024, 5, d, h, 0, 0); };
  const int64_t n1 = note(sub_, "renewal", "pending", at(8, 12));
  const int64_t n2 = note(sub_, "welcome", "sent", at(9, 12));
  const int64_t n3 = note(beto_sub, "renewal", "pending", at(10, 12));
  const int64_t n4 = note(beto_sub, "expelled", "dismissed", at(10, 13));
  struct Case {
    std::string query;
    std::vector<int64_t> ids;
    std::string total;
  };
  // The total counts matches before paging, so limit=2 still reports 4. Both date bounds are
  // inclusive: from and to on the 9th find the row at noon that day. Searches ignore accents, so
  // "nunez" finds Núñez, and ignore spaces in numbers, so 987654321 finds "+56 9 8765 4321".
  // Naming created_at as the sort gives oldest first, the reverse of the default.
  const Case cases[] = {
      {"", {n3, n1}, "2"},
      {"?status=all", {n4, n3, n2, n1}, "4"},
      {"?status=all&limit=2", {n4, n3}, "4"},
      {"?status=all&limit=2&offset=2", {n2, n1}, "4"},
      {"?status=all&sort=created_at", {n1, n2, n3, n4}, "4"},
      {"?status=all&type=renewal", {n3, n1}, "2"},
      {"?status=all&from=2024-05-09&to=2024-05-09", {n2}, "1"},
      {"?status=all&from=2024-05-10", {n4, n3}, "2"},
      {"?status=all&q=nunez", {n4, n3}, "2"},
      {"?status=all&q=987654321", {n4, n3}, "2"},
      {"?status=all&q=musica", {n4, n3}, "2"},
      {"?status=pending&q=ana", {n1}, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Uses the HTTP client directly because the total is read from a response header.
    auto res = client().Get("/api/notifications" + c.query);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(ids(Json::parse(res->body)), c.ids);
    EXPECT_EQ(res->get_header_value("X-Total-Count"), c.total);
  }
  // Malformed paging, sorting or dates answer 422, while an unknown status keeps its 400, even
  // next to a valid limit as in the last check.
  for (const char* bad : {"?limit=0", "?limit=501", "?sort=type", "?from=10-05-2024"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(get(std::string("/api/notifications") + bad).status, 422);
  }
  EXPECT_EQ(get("/api/notifications?status=sending&limit=5").status, 400);
}

}  // namespace
}  // namespace kv::messaging
