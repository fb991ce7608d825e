#include "core/clock.h"

#include <gtest/gtest.h>

#include "core/money.h"

namespace kv {
namespace {

TEST(Clock, StoredAndIsoForms) {
  auto t = make_timestamp(2026, 3, 5, 7, 8, 9, 42);
  EXPECT_EQ(format_db_timestamp(t), "2026-03-05 07:08:09.000042");
  EXPECT_EQ(format_iso_timestamp(t), "2026-03-05T07:08:09.000042");
  EXPECT_EQ(format_iso_timestamp(make_timestamp(2026, 3, 5, 7, 8, 9)), "2026-03-05T07:08:09");
  EXPECT_EQ(parse_timestamp("2026-03-05 07:08:09.000042"), t);
  EXPECT_EQ(parse_timestamp("2026-03-05T07:08:09.42"), make_timestamp(2026, 3, 5, 7, 8, 9, 420000));
  EXPECT_FALSE(parse_timestamp("2026-02-30 00:00:00"));
  EXPECT_FALSE(parse_timestamp("2026-03-05 25:00"));
}

TEST(Clock, StrictDates) {
  EXPECT_EQ(parse_date("2024-02-29"), make_date(2024, 2, 29));
  for (auto bad : {"2025-02-29", "2026-02-30", "2026-1-05", "", "2026-13-01", "abcd-ef-gh"})
    EXPECT_FALSE(parse_date(bad)) << bad;
  EXPECT_EQ(format_date_dmy(make_date(2026, 1, 9)), "09/01/2026");
}

TEST(Clock, LocalTodayFollowsOffset) {
  // 01:30 UTC is still the previous evening at UTC-3.
  auto fake = std::make_shared<FakeClock>(make_timestamp(2026, 6, 2, 1, 30), std::chrono::hours{-3});
  set_clock_for_test(fake);
  EXPECT_EQ(local_today(), make_date(2026, 6, 1));
  auto [start, end] = local_day_utc_bounds(make_date(2026, 6, 1));
  EXPECT_EQ(start, make_timestamp(2026, 6, 1, 3, 0));
  EXPECT_EQ(end, make_timestamp(2026, 6, 2, 3, 0));
  set_clock_for_test(nullptr);
}

TEST(Money, RoundsHalfToEvenOnTheBinaryValue) {
  struct Case {
    double in, out;
  } cases[] = {{2.675, 2.67}, {0.125, 0.12}, {0.375, 0.38}, {1.005, 1.0}, {-0.001, 0.0},
               {12345.678, 12345.68}, {5000.0, 5000.0}};
  for (auto c : cases) EXPECT_DOUBLE_EQ(round_money(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kv
