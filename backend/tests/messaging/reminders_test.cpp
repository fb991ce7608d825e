/*
 * Runs parse_reminder_days over a table: blanks around numbers are dropped, unparsable items
 * skipped, and order, duplicates and negatives kept.
 */
#include "messaging/reminders.h"

#include <gtest/gtest.h>

namespace kv::messaging {
namespace {

TEST(ParseReminderDays, Cases) {
  struct Case {
    const char* in;
    std::vector<int64_t> out;
  } cases[] = {{"", {}},        {" 3, 1 ,0", {3, 1, 0}}, {"3,,x,-2", {3, -2}},
               {"1,1", {1, 1}}, {"+1,- 2,2-", {}},       {"-0", {0}}};
  for (const auto& c : cases) EXPECT_EQ(parse_reminder_days(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kv::messaging
