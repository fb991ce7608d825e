/*
 * Checks /api/finance/summary: income, account cost, margins, churn and revenue per service for a
 * range of dates. Most tests add rows, ask for a range through summary_of() and compare figures
 * worked out by hand. The cost rule exists twice, in SQL and as a function of the accounts, and
 * one test runs both on the same rows. month_bounds is tested directly, and the last test uses
 * real clock changes to show that a payment belongs to the local month it was made in.
 */
#include "insights/finance.h"

#include <gtest/gtest.h>

#include "customers/accounts.h"
#include "insights/insights_fixture.h"

namespace kv::insights {
namespace {

using Json = nlohmann::ordered_json;

class FinanceTest : public kv::testing::InsightsTest {
 protected:
  // Both dates are always sent; tests of missing or malformed ones build their own query.
  Json summary_of(const std::string& from, const std::string& to) {
    auto r = get("/api/finance/summary?from=" + from + "&to=" + to);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json;
  }
};

// The two month counts differ on purpose. months_in_range is the days, both ends included, over
// 30: 8 to 20 March is 13 days, so 0.43. The cost goes by calendar months touched: 31 December to
// 1 January is two days but two months, so 18000. A reversed range touches none, even within one
// month.
TEST_F(FinanceTest, RangesCountTouchedMonthsAndChargeEachInFull) {
  const int64_t account = add_account(9000);
  // Covers every range below, so the account is in use throughout and only the range changes the
  // cost.
  add_subscription({.start = "2023-12-01", .end = "2024-12-31", .account = account});
  struct Case {
    const char* from;
    const char* to;
    int64_t touched;
    double months;
    double costo;
  } cases[] = {
      {"2024-03-08", "2024-03-20", 1, 0.43, 9000.0},
      {"2024-01-15", "2024-03-01", 3, 1.57, 27000.0},
      {"2023-12-31", "2024-01-01", 2, 0.07, 18000.0},
      {"2024-03-20", "2024-03-08", 0, 0.0, 0.0},
      {"2024-03-01", "2024-02-29", 0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " .. " + c.to);
    const Json s = summary_of(c.from, c.to);
    EXPECT_EQ(s["from"], c.from);
    EXPECT_EQ(s["to"], c.to);
    EXPECT_EQ(s["calendar_months_touched"], c.touched);
    EXPECT_DOUBLE_EQ(s["months_in_range"].get<double>(), c.months);
    EXPECT_DOUBLE_EQ(s["monthly_recurring_cost"].get<double>(), 9000.0);
    EXPECT_DOUBLE_EQ(s["costo"].get<double>(), c.costo);
  }
}

// One good date is not kept when the other is missing or bad: both fall back to the current month,
// and the request is still answered with 200. 2024-02-30 has the right form but is no real day, so
// it counts as bad.
TEST_F(FinanceTest, MissingOrBadDatesMeanTheCurrentMonth) {
  for (const char* query :
       {"", "?from=2024-03-08", "?from=2024-03-08&to=", "?from=08/03/2024&to=2024-03-20",
        "?from=2024-02-30&to=2024-03-20", "?to=2024-03-20"}) {
    SCOPED_TRACE(query);
    auto r = get(std::string("/api/finance/summary") + query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["from"], "2024-05-01");
    EXPECT_EQ(r.json["to"], "2024-05-31");
  }
}

// An account is charged when a subscription that is not cancelled falls in the range; an expelled
// one still counts. So 60000 / 12 + 900 / 3 = 5300.
TEST_F(FinanceTest, AccountCostIsTheMonthlyEquivalentOfAccountsInUse) {
  const int64_t annual = add_account(60000, "annual");
  const int64_t cancelled_only = add_account(1000);
  const int64_t expelled = add_account(900, "quarterly");
  add_account(5000);  // no subscription at all
  add_subscription({.account = annual});
  add_subscription({.account = annual});  // an account counts once
  add_subscription({.status = "cancelled", .account = cancelled_only});
  add_subscription({.status = "expelled", .account = expelled});
  // Not cancelled, but over in January, so it does not bring its account into May's cost.
  add_subscription({.start = "2024-01-01", .end = "2024-01-31", .account = cancelled_only});

  const Json s = summary_of("2024-05-01", "2024-05-31");
  EXPECT_DOUBLE_EQ(s["monthly_recurring_cost"].get<double>(), 5300.0);
  EXPECT_DOUBLE_EQ(s["costo"].get<double>(), 5300.0);
}

// The SQL form of the cost rule must agree with the accounts' own function,
// also for rows that older databases hold (no cycle, an unknown one).
TEST_F(FinanceTest, SqlCostRuleMatchesMonthlyEquivalentCost) {
  struct Case {
    std::optional<double> cost;
    std::optional<std::string> cycle;
  } cases[] = {{60000, "annual"}, {100, "quarterly"}, {100, "semiannual"},      {7, "monthly"},
               {50, ""},          {50, "weekly"},     {std::nullopt, "annual"}, {30, std::nullopt}};
  store::Session db;
  // A temporary table belongs to its connection in SQLite, so the rows and the query must go
  // through this same session.
  db.exec("CREATE TEMP TABLE costs (monthly_cost FLOAT, cost_cycle VARCHAR)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cycle.value_or("<null>"));
    db.exec("DELETE FROM costs");
    db.exec("INSERT INTO costs VALUES (?, ?)", c.cost, c.cycle);
    auto st = db.query("SELECT " + monthly_cost_sql("costs") + " FROM costs");
    ASSERT_TRUE(st.executeStep());
    EXPECT_DOUBLE_EQ(
        st.getColumn(0).getDouble(),
        customers::monthly_equivalent_cost(
            c.cost, c.cycle ? std::optional<std::string_view>(*c.cycle) : std::nullopt));
  }
}

// The price is spread over the days from start to end, divided by 30, and never over less than one
// month. To 30 July is 90 days, so 24000 / 3 = 8000; a year is 365 days, so 120000 * 30 / 365 =
// 9863.01. A period of zero days keeps its full price.
TEST_F(FinanceTest, MrrInfersTheCycleFromThePeriod) {
  struct Case {
    const char* start;
    const char* end;
    double price;
    const char* status;
    double mrr;
  } cases[] = {
      {"2024-05-01", "2024-05-31", 9000, "active", 9000.0},
      {"2024-05-01", "2024-07-30", 24000, "active", 8000.0},
      {"2024-05-01", "2024-10-28", 45000, "active", 7500.0},
      {"2024-05-01", "2025-05-01", 120000, "active", 9863.01},
      {"2024-05-01", "2024-05-31", 0, "active", 0.0},
      {"2024-05-10", "2024-05-10", 4000, "active", 4000.0},  // a day counts as one
      {"2024-05-01", "2024-05-31", 9000, "expelled", 0.0},   // only active ones
      {"2024-01-01", "2024-01-31", 9000, "active", 9000.0},  // whatever the range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " .. " + c.end);
    // Each case must stand alone, as the figure is a sum over the subscriptions.
    exec("DELETE FROM subscriptions");
    add_subscription({.start = c.start, .end = c.end, .price = c.price, .status = c.status});
    const Json s = summary_of("2024-05-01", "2024-05-31");
    EXPECT_DOUBLE_EQ(s["mrr"].get<double>(), c.mrr);
    // No account exists here, so nothing is subtracted and the projected margin equals the
    // recurring income.
    EXPECT_DOUBLE_EQ(s["margen_proyectado"].get<double>(), c.mrr);
  }
}

// Two payments of 0.105 make 0.21. Rounding each to cents before adding could not give that: it
// would end at 0.20 or 0.22.
TEST_F(FinanceTest, IncomeMarginAndChurnRoundOnceFromUnroundedFigures) {
  const int64_t account = add_account(10);
  const int64_t sub = add_subscription({.price = 0, .account = account});
  add_subscription({.end = "2024-05-02", .status = "expelled"});
  add_subscription({.end = "2024-04-30", .status = "expelled"});  // before `from`'s month
  add_payment(sub, 0.105, paid_local(2024, 5, 3, 12));
  add_payment(sub, 0.105, paid_local(2024, 5, 4, 12));
  add_payment(sub, 99, paid_local(2024, 4, 30, 23, 30));  // last month, local time

  const Json s = summary_of("2024-05-01", "2024-05-31");
  EXPECT_DOUBLE_EQ(s["ingresos"].get<double>(), 0.21);
  EXPECT_DOUBLE_EQ(s["margen"].get<double>(), -9.79);
  // (0.21 - 10) / 0.21 * 100 from the unrounded income.
  EXPECT_DOUBLE_EQ(s["margen_pct"].get<double>(), -4661.9);
  EXPECT_EQ(s["active_subscriptions"], 1);
  EXPECT_EQ(s["expelled_this_month"], 1);
  // The base is the active ones plus those expelled in the month: 1 / (1 + 1).
  EXPECT_DOUBLE_EQ(s["churn_pct"].get<double>(), 50.0);

  // A range without income must give a margin of 0 % and not divide by zero.
  const Json empty = summary_of("2024-06-01", "2024-06-30");
  EXPECT_DOUBLE_EQ(empty["ingresos"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(empty["margen_pct"].get<double>(), 0.0);
  EXPECT_TRUE(empty["ingresos"].is_number_float());
}

// One subscription of whatever status puts a service in the list: Música has just a cancelled one
// and no payments, yet appears with zeros. The service without subscriptions is left out.
TEST_F(FinanceTest, ByServiceListsEveryServiceWithSubscriptions) {
  const int64_t music = add_service("Música");
  add_service("Sin suscripciones");
  const int64_t cine_sub = add_subscription({});
  add_subscription({.status = "cancelled", .service = music});
  add_payment(cine_sub, 3000, paid_local(2024, 5, 2, 9));
  add_payment(cine_sub, 2000.5, paid_local(2024, 5, 31, 23));
  // Half an hour after the month's end in local time, so neither the count of 2 nor the sum of
  // 5000.5 may include it.
  add_payment(cine_sub, 7000, paid_local(2024, 6, 1, 0, 30));  // outside

  const Json by = summary_of("2024-05-01", "2024-05-31")["by_service"];
  ASSERT_EQ(by.size(), 2u) << by.dump();
  EXPECT_EQ(by[0], (Json{{"service_id", service_},
                         {"name", "Cine"},
                         {"icon", "🎬"},
                         {"color", "#112233"},
                         {"payments", 2},
                         {"revenue", 5000.5}}));
  EXPECT_EQ(by[1]["service_id"], music);
  EXPECT_EQ(by[1]["payments"], 0);
  EXPECT_TRUE(by[1]["revenue"].is_number_float());
  EXPECT_DOUBLE_EQ(by[1]["revenue"].get<double>(), 0.0);
}

TEST_F(FinanceTest, EveryCommittedWriteShowsInTheNextSummary) {
  const int64_t sub = add_subscription({});
  // Asked before the payment exists, so an answer held over from here would show as 0 in the next
  // check.
  EXPECT_EQ(summary_of("2024-05-01", "2024-05-31")["ingresos"], 0.0);
  add_payment(sub, 900, paid_local(2024, 5, 9, 12));
  EXPECT_EQ(summary_of("2024-05-01", "2024-05-31")["ingresos"], 900.0);
  exec("UPDATE subscriptions SET status = 'expelled' WHERE id = " + std::to_string(sub));
  const Json s = summary_of("2024-05-01", "2024-05-31");
  EXPECT_EQ(s["active_subscriptions"], 0);
  EXPECT_EQ(s["expelled_this_month"], 1);
  // Another range is its own answer.
  EXPECT_EQ(summary_of("2024-06-01", "2024-06-30")["ingresos"], 0.0);
}

// The last day is part of the month, not the first day of the next one: 29 February in a leap
// year, and 31 December without moving into the new year.
TEST(MonthBounds, EndOnTheMonthsLastDay) {
  struct Case {
    Date day, first, last;
  } cases[] = {{make_date(2024, 2, 10), make_date(2024, 2, 1), make_date(2024, 2, 29)},
               {make_date(2023, 12, 31), make_date(2023, 12, 1), make_date(2023, 12, 31)},
               {make_date(2024, 4, 1), make_date(2024, 4, 1), make_date(2024, 4, 30)}};
  for (const Case& c : cases) {
    EXPECT_EQ(month_bounds(c.day), std::make_pair(c.first, c.last)) << format_date(c.day);
  }
}

// Chile's offset is -3 in summer and -4 in winter (clocks went back on
// 2024-04-06 at 24:00): a month's payments are those made on its local days.
class FinanceZoneTest : public kv::testing::ZoneTest {};

// The amounts are powers of ten, so a sum tells which payments were counted. April starts at 03:00
// UTC and ends at 04:00 UTC on 1 May, so each bound needs its own offset: with -4 for both, the
// payment of 10, made at 03:30 UTC, would fall into March.
TEST_F(FinanceZoneTest, PaymentsBelongToTheLocalMonthTheyWereMadeIn) {
  set_today(make_date(2024, 4, 30));
  const int64_t sub = add_subscription({.start = "2024-03-01", .end = "2024-05-31"});
  add_payment(sub, 1, paid_local(2024, 3, 31, 23, 30));  // 02:30 UTC on 1 April
  add_payment(sub, 10, paid_local(2024, 4, 1, 0, 30));
  add_payment(sub, 100, paid_local(2024, 4, 30, 22, 30));  // 02:30 UTC on 1 May
  add_payment(sub, 1000, paid_local(2024, 5, 1, 0, 30));

  // Without dates the range is the month of the day set above, and 10 + 100 is April's income.
  auto r = get("/api/finance/summary");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["from"], "2024-04-01");
  EXPECT_DOUBLE_EQ(r.json["ingresos"].get<double>(), 110.0);
  EXPECT_DOUBLE_EQ(
      get("/api/finance/summary?from=2024-03-01&to=2024-03-31").json["ingresos"].get<double>(),
      1.0);
  // A range of a single day takes in that whole local day, and the payment made two hours earlier,
  // on 30 April, stays out.
  EXPECT_DOUBLE_EQ(
      get("/api/finance/summary?from=2024-05-01&to=2024-05-01").json["ingresos"].get<double>(),
      1000.0);
}

}  // namespace
}  // namespace kv::insights
