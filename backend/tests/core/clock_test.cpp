/*
 * Checks the text forms of timestamps and dates, the mapping between UTC instants and local days,
 * and the rounding of money amounts. The parsing and formatting tests are plain calls, but
 * local_today, local_now and local_day_utc_bounds take no clock argument, so the tests of local
 * days first install a FakeClock with set_clock_for_test. Those tests put back nullptr as their
 * last step. One fake has a fixed offset, while the other follows the system time zone, which is
 * set for the length of that test.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include "core/money.h"
#include "core/testing.h"
#include "support/time_zone.h"

namespace kv {
namespace {

TEST(Clock, StoredAndIsoForms) {
  auto t = make_timestamp(2026, 3, 5, 7, 8, 9, 42);
  EXPECT_EQ(format_db_timestamp(t), "2026-03-05 07:08:09.000042");
  EXPECT_EQ(format_iso_timestamp(t), "2026-03-05T07:08:09.000042");
  EXPECT_EQ(format_iso_timestamp(make_timestamp(2026, 3, 5, 7, 8, 9)), "2026-03-05T07:08:09");
  EXPECT_EQ(parse_timestamp("2026-03-05 07:08:09.000042"), t);
  // The digits after the point are a decimal fraction, so .42 is 420000 microseconds and not 42.
  EXPECT_EQ(parse_timestamp("2026-03-05T07:08:09.42"), make_timestamp(2026, 3, 5, 7, 8, 9, 420000));
  EXPECT_FALSE(parse_timestamp("2026-02-30 00:00:00"));
  EXPECT_FALSE(parse_timestamp("2026-03-05 25:00"));
}

TEST(Clock, StrictDates) {
  EXPECT_EQ(parse_date("2024-02-29"), make_date(2024, 2, 29));
  // Length and digits count as well as the calendar: "2026-1-05" names a real day but lacks the
  // leading zero.
  for (auto bad : {"2025-02-29", "2026-02-30", "2026-1-05", "", "2026-13-01", "abcd-ef-gh"})
    EXPECT_FALSE(parse_date(bad)) << bad;
  EXPECT_EQ(format_date_dmy(make_date(2026, 1, 9)), "09/01/2026");
}

TEST(Clock, LocalTodayFollowsOffset) {
  // 01:30 UTC is still the previous evening at UTC-3.
  auto fake =
      std::make_shared<FakeClock>(make_timestamp(2026, 6, 2, 1, 30), std::chrono::hours{-3});
  set_clock_for_test(fake);
  EXPECT_EQ(local_today(), make_date(2026, 6, 1));
  // Local midnight at UTC-3 is 03:00 UTC. The end is the first instant of the next day, not the
  // last one of this day.
  auto [start, end] = local_day_utc_bounds(make_date(2026, 6, 1));
  EXPECT_EQ(start, make_timestamp(2026, 6, 1, 3, 0));
  EXPECT_EQ(end, make_timestamp(2026, 6, 2, 3, 0));
  set_clock_for_test(nullptr);
}

// Chile moves its clocks at midnight: on 2024-04-07 00:00 (-03) back to
// 2024-04-06 23:00 (-04), on 2024-09-08 00:00 (-04) on to 01:00 (-03).
TEST(Clock, LocalDaysInAZoneWhoseClocksJumpAtMidnight) {
  kv::testing::ScopedTimeZone zone("America/Santiago");
  auto fake = FakeClock::in_system_zone(make_timestamp(2024, 4, 6, 12, 0));
  set_clock_for_test(fake);
  struct Case {
    Date day;
    Timestamp start_utc, end_utc;
  };
  // A local day need not last 24 hours: 6 April runs from 03:00 to 04:00 UTC the next day, 25
  // hours, and 8 September from 04:00 to 03:00, 23 hours.
  for (const Case& c : std::vector<Case>{
           {make_date(2024, 4, 6), make_timestamp(2024, 4, 6, 3, 0),
            make_timestamp(2024, 4, 7, 4, 0)},
           {make_date(2024, 4, 7), make_timestamp(2024, 4, 7, 4, 0),
            make_timestamp(2024, 4, 8, 4, 0)},
           {make_date(2024, 9, 7), make_timestamp(2024, 9, 7, 4, 0),
            make_timestamp(2024, 9, 8, 4, 0)},
           // Starts at 01:00 local: midnight does not exist that day.
           {make_date(2024, 9, 8), make_timestamp(2024, 9, 8, 4, 0),
            make_timestamp(2024, 9, 9, 3, 0)},
       }) {
    const auto [start, end] = local_day_utc_bounds(c.day);
    EXPECT_EQ(start, c.start_utc) << format_date(c.day);
    EXPECT_EQ(end, c.end_utc) << format_date(c.day);
  }
  // The fake instant moved across both changes: local dates and times follow.
  struct Moment {
    Timestamp utc;
    Date today;
    Timestamp local;
  };
  // At 03:00 UTC on 7 April the local time goes back to 23:00, so the date stays 6 April for one
  // more hour.
  for (const Moment& m : std::vector<Moment>{
           {make_timestamp(2024, 4, 7, 2, 59, 59), make_date(2024, 4, 6),
            make_timestamp(2024, 4, 6, 23, 59, 59)},
           {make_timestamp(2024, 4, 7, 3, 0), make_date(2024, 4, 6),
            make_timestamp(2024, 4, 6, 23, 0)},
           {make_timestamp(2024, 4, 7, 4, 0), make_date(2024, 4, 7),
            make_timestamp(2024, 4, 7, 0, 0)},
           {make_timestamp(2024, 9, 8, 3, 59, 59), make_date(2024, 9, 7),
            make_timestamp(2024, 9, 7, 23, 59, 59)},
           {make_timestamp(2024, 9, 8, 4, 0), make_date(2024, 9, 8),
            make_timestamp(2024, 9, 8, 1, 0)},
       }) {
    fake->set(m.utc);
    EXPECT_EQ(local_today(), m.today) << format_db_timestamp(m.utc);
    EXPECT_EQ(local_now(), m.local) << format_db_timestamp(m.utc);
  }
  // A skipped time maps to the end of the gap, a doubled one to its first time.
  EXPECT_EQ(first_instant_at_or_after(*fake, make_timestamp(2024, 9, 8, 0, 5)),
            make_timestamp(2024, 9, 8, 4, 0));
  // 23:30 occurs at 02:30 UTC (-03) and again at 03:30 UTC (-04); the earlier instant is expected.
  EXPECT_EQ(first_instant_at_or_after(*fake, make_timestamp(2024, 4, 6, 23, 30)),
            make_timestamp(2024, 4, 7, 2, 30));
  set_clock_for_test(nullptr);
}

TEST(Money, RoundsHalfToEvenOnTheBinaryValue) {
  // 0.125 and 0.375 are exact in binary, so they are true ties and go to the even digit, 0.12 and
  // 0.38. 2.675 and 1.005 are stored slightly below their decimal value, so they round down.
  struct Case {
    double in, out;
  } cases[] = {{2.675, 2.67}, {0.125, 0.12},         {0.375, 0.38},   {1.005, 1.0},
               {-0.001, 0.0}, {12345.678, 12345.68}, {5000.0, 5000.0}};
  for (auto c : cases) EXPECT_DOUBLE_EQ(round_money(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kv
