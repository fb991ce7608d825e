/*
 * Drives /api/dashboard over a database filled row by row and checks the figures, the lists and
 * the list_limit parameter. Tests of the shared fixture count from 10 May 2024 unless they set
 * another day, so the dates in the rows are chosen around that day. Most go through board(), which
 * fetches and parses the answer. The server keeps that answer between requests, so some tests ask
 * once before a change and again after it, to show that a write or a new local day makes it anew.
 * delta_pct is also tested directly, without a server.
 */
#include "insights/dashboard.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/testing.h"
#include "insights/insights_fixture.h"

namespace kv::insights {
namespace {

using Json = nlohmann::ordered_json;
using kv::testing::keys_of;

class DashboardTest : public kv::testing::InsightsTest {
 protected:
  // The status is checked with EXPECT because an ASSERT cannot be used in a function that returns
  // a value; the test goes on with whatever body came back.
  Json board() {
    auto r = get("/api/dashboard");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json;
  }
  static std::vector<std::string> labels(const Json& trend) {
    std::vector<std::string> out;
    for (const Json& p : trend) out.push_back(p["label"]);
    return out;
  }
};

// The fixture starts with a client and a service of its own, so both tables are emptied first.
TEST_F(DashboardTest, EmptyDatabaseGivesZerosNullsAndSixEmptyPoints) {
  exec("DELETE FROM clients");
  exec("DELETE FROM services");
  const Json d = board();
  // The keys are compared as a sequence, so a member that moves fails here just as one that is
  // missing does.
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"total_clients",
                                                  "active_subscriptions",
                                                  "expelled_count",
                                                  "expiring_today",
                                                  "monthly_revenue",
                                                  "pending_notifications",
                                                  "accounts_monthly_cost",
                                                  "accounts_count",
                                                  "mrr",
                                                  "net_margin",
                                                  "churn_pct",
                                                  "arpc",
                                                  "delta_revenue_pct",
                                                  "delta_mrr_pct",
                                                  "delta_margin_pct",
                                                  "trend",
                                                  "expiring_week",
                                                  "recent_payments",
                                                  "account_renewals",
                                                  "revenue_by_service",
                                                  "critical_expirations"}));
  for (const char* count : {"total_clients", "active_subscriptions", "expelled_count",
                            "expiring_today", "pending_notifications", "accounts_count"})
    EXPECT_EQ(d[count], 0) << count;
  // Json treats 0 and 0.0 as equal, so the type needs its own check: a sum must stay a float even
  // when there is nothing to add.
  for (const char* sum :
       {"monthly_revenue", "accounts_monthly_cost", "mrr", "net_margin", "churn_pct", "arpc"}) {
    EXPECT_TRUE(d[sum].is_number_float()) << sum;
    EXPECT_EQ(d[sum], 0.0) << sum;
  }
  // With zero both before and now there is no change to express, hence null and not 0.
  for (const char* delta : {"delta_revenue_pct", "delta_mrr_pct", "delta_margin_pct"})
    EXPECT_TRUE(d[delta].is_null()) << delta;
  ASSERT_EQ(d["trend"].size(), 6u);
  for (const Json& p : d["trend"]) {
    EXPECT_EQ(p["revenue"], 0.0);
    EXPECT_TRUE(p["revenue"].is_number_float());
    EXPECT_EQ(p["active"], 0);
  }
  for (const char* list : {"expiring_week", "recent_payments", "account_renewals",
                           "revenue_by_service", "critical_expirations"})
    EXPECT_EQ(d[list], Json::array()) << list;
}

TEST(DeltaPct, ChangeFromThePreviousValue) {
  // A previous value of zero or less cannot be a base: the change is then 100 if the current value
  // is positive and nothing otherwise. Elsewhere it is rounded to one decimal: 400 to 401 is 0.25
  // and gives 0.2, 400 to 403 is 0.75 and gives 0.8.
  struct Case {
    double previous, current;
    std::optional<double> delta;
  } cases[] = {{0, 50, 100.0},  {200, 150, -25.0}, {0, 0, std::nullopt}, {-5, 0, std::nullopt},
               {-5, 10, 100.0}, {3, 4, 33.3},      {8, 7.99, -0.1},      {100, 0, -100.0},
               {400, 401, 0.2}, {400, 403, 0.8}};  // ties to even
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.previous) + " -> " + std::to_string(c.current));
    EXPECT_EQ(delta_pct(c.previous, c.current), c.delta);
  }
}

// One payment in April and three from May on, the last dated in July, separate the figures that
// stop at the month's end from those that do not.
TEST_F(DashboardTest, IncomeOfTheMonthAndItsChange) {
  const int64_t sub = add_subscription({});
  const int64_t other = add_subscription({.client = add_client("Beto")});
  add_subscription({.status = "cancelled", .client = add_client("Caro")});
  add_payment(sub, 200, paid_local(2024, 4, 15, 12));
  add_payment(sub, 100, paid_local(2024, 5, 1, 0, 10));
  add_payment(other, 50, paid_local(2024, 5, 9, 12));
  add_payment(other, 20, paid_local(2024, 7, 1, 12));  // in the future: this month, no upper bound

  Json d = board();
  // 100 + 50 + 20, the July payment included; against April's 200 that is -30 / 200, or -15 %.
  EXPECT_EQ(d["monthly_revenue"], 170.0);
  EXPECT_EQ(d["delta_revenue_pct"], -15.0);
  EXPECT_EQ(d["arpc"], 85.0);  // two clients with an active subscription
  EXPECT_EQ(d["mrr"], 10000.0);
  EXPECT_EQ(d["delta_mrr_pct"], 0.0);
  EXPECT_EQ(d["net_margin"], 150.0);  // the month's own payments, no account cost
  // Here the July payment is left out: 150 against 200 is -25 %, not the -15 % of the revenue
  // above.
  EXPECT_EQ(d["delta_margin_pct"], -25.0);
  EXPECT_EQ(d["trend"][4]["revenue"], 200.0);
  EXPECT_EQ(d["trend"][5]["revenue"], 150.0);  // not the July payment
  // This total is not bound to the month: 200 + 100 + 50 + 20.
  EXPECT_EQ(d["revenue_by_service"], (Json::array({Json{{"service", "Cine"}, {"total", 370.0}}})));

  // Without the April payment the previous month is zero, so the change becomes the fixed 100 of
  // delta_pct.
  exec("DELETE FROM payments WHERE amount = 200");
  d = board();
  EXPECT_EQ(d["delta_revenue_pct"], 100.0);
}

// Each point counts the subscriptions that cover the month's end. The expelled one still counts
// for November to January, while the cancelled one never does, which is why February is 0 although
// its dates run to the end of March.
TEST_F(DashboardTest, TrendOnTheSecondOfMarchReachesBackIntoLastYear) {
  set_today(make_date(2024, 3, 2));
  add_subscription({.start = "2023-10-01", .end = "2023-10-31"});  // covers oct's end
  add_subscription({.start = "2023-11-15", .end = "2024-01-31", .status = "expelled"});
  add_subscription({.start = "2023-11-15", .end = "2024-03-31", .status = "cancelled"});
  add_subscription({.start = "2024-03-01", .end = "2024-03-31"});  // mar
  // A payment without a subscription, made late on the month's last local day, still belongs to
  // October's revenue.
  add_payment(std::nullopt, 7, paid_local(2023, 10, 31, 23));

  const Json trend = board()["trend"];
  EXPECT_EQ(labels(trend), (std::vector<std::string>{"oct", "nov", "dec", "jan", "feb", "mar"}));
  const int64_t active[] = {1, 1, 1, 1, 0, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(trend[i]["active"], active[i]) << i;
  EXPECT_EQ(trend[0]["revenue"], 7.0);

  // Stepping back from a 31st passes through November, which has no such day; no month may be
  // skipped or repeated.
  set_today(make_date(2024, 1, 31));
  EXPECT_EQ(labels(board()["trend"]),
            (std::vector<std::string>{"aug", "sep", "oct", "nov", "dec", "jan"}));
}

// The week's list takes days 0 to 7 from today and the critical one days 0 to 3, both ends
// included. The 18th is one day too late, the 9th is already past and the expelled subscription
// does not count.
TEST_F(DashboardTest, ListsOfWhatEndsSoon) {
  const int64_t today = add_subscription({.end = "2024-05-10", .price = 3000});
  const int64_t in_three = add_subscription({.end = "2024-05-13", .client = add_client("Beto")});
  const int64_t in_five = add_subscription({.end = "2024-05-15"});
  const int64_t in_seven = add_subscription({.end = "2024-05-17"});
  add_subscription({.end = "2024-05-18"});
  add_subscription({.end = "2024-05-09"});
  add_subscription({.end = "2024-05-11", .status = "expelled"});

  const Json d = board();
  EXPECT_EQ(d["expiring_today"], 1);
  std::vector<int64_t> week, critical;
  for (const Json& s : d["expiring_week"]) week.push_back(s["id"]);
  for (const Json& s : d["critical_expirations"]) critical.push_back(s["id"]);
  EXPECT_EQ(week, (std::vector<int64_t>{today, in_three, in_five, in_seven}));
  EXPECT_EQ(critical, (std::vector<int64_t>{today, in_three}));
  EXPECT_EQ(d["expiring_week"][0], (Json{{"id", today},
                                         {"client_name", "Ana"},
                                         {"service_name", "Cine"},
                                         {"service_icon", "🎬"},
                                         {"service_color", "#112233"},
                                         {"end_date", "2024-05-10"},
                                         {"days_left", 0},
                                         {"price", 3000.0}}));
  // Entries of the critical list are shorter than those of the week: they carry neither colour nor
  // price.
  EXPECT_EQ(d["critical_expirations"][1], (Json{{"id", in_three},
                                                {"client_name", "Beto"},
                                                {"service_name", "Cine"},
                                                {"service_icon", "🎬"},
                                                {"end_date", "2024-05-13"},
                                                {"days_left", 3}}));
}

// The window is open towards the past and closes 30 days ahead: 9 June is day 30 and is listed, 10
// June is day 31 and is not. An account without a renewal date has nothing to be due.
TEST_F(DashboardTest, RenewalsDueWithinAMonthIncludingOverdueOnes) {
  const int64_t overdue = add_account(1200, "annual", "2024-04-30", std::nullopt, "Vencida");
  const int64_t soon = add_account(100, "monthly", "2024-06-09", std::nullopt, "Pronto");
  add_account(100, "monthly", "2024-06-10", std::nullopt, "Lejana");
  add_account(100, "monthly", std::nullopt, std::nullopt, "Sin fecha");
  const int64_t orphan = add_account(0, "monthly", "2024-05-20", std::nullopt, "Huérfana");
  // An account that has lost its service must stay in the list, with an empty service name, so the
  // lookup of the service may not drop the row.
  exec("UPDATE service_accounts SET service_id = NULL WHERE id = ?", orphan);

  const Json d = board();
  ASSERT_EQ(d["account_renewals"].size(), 3u) << d["account_renewals"].dump();
  EXPECT_EQ(d["account_renewals"][0]["id"], overdue);
  EXPECT_EQ(d["account_renewals"][0]["days_left"], -10);
  EXPECT_EQ(d["account_renewals"][1]["id"], orphan);
  EXPECT_EQ(d["account_renewals"][1]["service_name"], "");
  EXPECT_EQ(d["account_renewals"][2]["id"], soon);
  EXPECT_EQ(d["account_renewals"][2]["days_left"], 30);
  // Count and cost cover all five accounts, not just the listed ones, and need no subscription:
  // 1200 / 12 + 100 + 100 + 100 + 0 = 400.
  EXPECT_EQ(d["accounts_count"], 5);
  EXPECT_EQ(d["accounts_monthly_cost"], 400.0);
}

TEST_F(DashboardTest, RecentPaymentsNewestFirstAndWithoutSubscription) {
  const int64_t sub = add_subscription({});
  // The amount equals the day, so an amount read back below tells which payment it is.
  for (int day = 1; day <= 9; ++day) add_payment(sub, day, paid_local(2024, 5, unsigned(day), 12));
  const int64_t loose =
      add_payment(std::nullopt, 42.5, paid_local(2024, 5, 9, 13), "transferencia");
  // A payment without a time must not push a dated one out of the list.
  exec(
      "INSERT INTO payments (subscription_id, amount, method, notes, paid_at) "
      "VALUES (NULL, 1, 'efectivo', '', NULL)");

  // Eleven payments are stored and eight are listed: the loose one at 13:00 on the 9th, then those
  // of days 9 down to 3. Its time goes out in UTC, 16:00 for 13:00 local.
  const Json list = board()["recent_payments"];
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0], (Json{{"id", loose},
                           {"client_name", "—"},
                           {"service_name", "—"},
                           {"service_icon", "💳"},
                           {"amount", 42.5},
                           {"method", "transferencia"},
                           {"paid_at", "2024-05-09T16:00:00"}}));
  EXPECT_EQ(list[1]["client_name"], "Ana");
  EXPECT_EQ(list[1]["amount"], 9.0);
  EXPECT_EQ(list[7]["amount"], 3.0);
}

// The answer is kept between requests; these show what makes it anew.
TEST_F(DashboardTest, EveryCommittedWriteShowsInTheNextAnswer) {
  // The cases run in order on one database and build on each other: the first stores the id of
  // Beto that the third makes inactive, which is why the lambdas capture by reference.
  const int64_t sub = add_subscription({.end = "2024-05-12"});
  int64_t beto = 0;
  struct Case {
    const char* what;
    std::function<void()> write;
    const char* member;
    Json expected;
  } cases[] = {
      {"a client added", [&] { beto = add_client("Beto"); }, "total_clients", 2},
      {"a payment of the month", [&] { add_payment(sub, 700, paid_local(2024, 5, 9, 12)); },
       "monthly_revenue", 700.0},
      {"a client made inactive",
       [&] { exec("UPDATE clients SET active = 0 WHERE id = " + std::to_string(beto)); },
       "total_clients", 1},
      {"a subscription expelled through the API",
       [&] { EXPECT_EQ(post("/api/subscriptions/" + std::to_string(sub) + "/expel").status, 200); },
       "expelled_count", 1},
  };
  // Asked once before the first write, so that an answer is already kept and the first case can
  // show it being replaced.
  board();
  for (const Case& c : cases) {
    c.write();
    EXPECT_EQ(board()[c.member], c.expected) << c.what;
  }
}

// The rows give lists of different lengths, among them three in expiring_week, two in
// critical_expirations and none in account_renewals, so the limits 1 and 2 cut some and leave
// others whole.
TEST_F(DashboardTest, ListLimitCutsEveryListAndGivesItsFullLength) {
  const int64_t sub = add_subscription({.end = "2024-05-10"});
  add_subscription({.end = "2024-05-11"});
  add_subscription({.end = "2024-05-16"});
  for (int day = 1; day <= 3; ++day) add_payment(sub, day, paid_local(2024, 5, unsigned(day), 12));
  const Json full = board();
  const char* lists[] = {"trend",
                         "expiring_week",
                         "recent_payments",
                         "account_renewals",
                         "revenue_by_service",
                         "critical_expirations"};
  for (size_t limit : {1u, 2u, 50u}) {
    auto r = get("/api/dashboard?list_limit=" + std::to_string(limit));
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> keys;
    // The expected keys come from the unlimited answer: each array is followed at once by its
    // "_total", and other members stay where they were.
    for (const std::string& k : keys_of(full)) {
      keys.push_back(k);
      if (full[k].is_array()) keys.push_back(k + "_total");
    }
    EXPECT_EQ(keys_of(r.json), keys) << limit;
    for (const char* list : lists) {
      const Json& all = full[list];
      EXPECT_EQ(r.json[std::string(list) + "_total"], all.size()) << list << " " << limit;
      Json head = Json::array();
      // A limit beyond the length, such as 50, gives the whole list; a cut keeps the first entries
      // in their order.
      for (size_t i = 0; i < std::min(limit, all.size()); ++i) head.push_back(all[i]);
      EXPECT_EQ(r.json[list], head) << list << " " << limit;
    }
    EXPECT_EQ(r.json["total_clients"], full["total_clients"]);
  }
}

// An empty value is refused like a word or a number below one; it does not mean "no limit".
TEST_F(DashboardTest, ListLimitBelowOneOrNotANumberIsRefused) {
  for (const char* bad : {"0", "-3", "abc", ""}) {
    auto r = get(std::string("/api/dashboard?list_limit=") + bad);
    EXPECT_EQ(r.status, 422) << bad;
    EXPECT_EQ(r.json["errors"][0]["loc"], (Json{"query", "list_limit"})) << bad;
  }
  EXPECT_EQ(get("/api/dashboard?list_limit=0").json["errors"][0]["type"], "greater_than_equal");
}

// A fixture apart from DashboardTest, for the day change that falls on a clock step.
class DashboardZoneTest : public kv::testing::ZoneTest {};

TEST_F(DashboardZoneTest, MidnightAcrossTheSeptemberClockStepChangesTheAnswer) {
  // 2026-09-06 begins at 01:00 in Chile: 23:59:50 on the 5th plus 20 s is
  // 01:00:10 on the 6th.
  const auto zone = FakeClock::in_system_zone(Timestamp{make_date(2026, 9, 5)});
  zone->set(first_instant_at_or_after(*zone, make_timestamp(2026, 9, 5, 23, 59, 50)));
  set_clock_for_test(zone);
  add_subscription({.start = "2026-08-07", .end = "2026-09-06"});
  // This request leaves an answer made on the 5th. Nothing is written before the next one, so only
  // the new local day can make the server work it out again.
  Json d = get("/api/dashboard").json;
  EXPECT_EQ(d["expiring_today"], 0);
  EXPECT_EQ(d["expiring_week"][0]["days_left"], 1);
  zone->advance(std::chrono::seconds{20});
  // Confirms that the 20 seconds did cross the skipped hour; without that the checks below would
  // prove nothing about the step.
  ASSERT_EQ(format_db_timestamp(to_local(utcnow())), "2026-09-06 01:00:10.000000");
  d = get("/api/dashboard").json;
  EXPECT_EQ(d["expiring_today"], 1);
  EXPECT_EQ(d["expiring_week"][0]["days_left"], 0);
  EXPECT_EQ(d["critical_expirations"][0]["days_left"], 0);
}

}  // namespace
}  // namespace kv::insights
