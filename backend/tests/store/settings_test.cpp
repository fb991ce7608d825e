#include "store/settings.h"

#include <gtest/gtest.h>

#include "store/schema.h"
#include "support/temp_dir.h"

namespace kv::store {
namespace {

TEST(SettingsParseCsv, Cases) {
  struct Case {
    const char* in;
    std::vector<int64_t> out;
  } cases[] = {{"", {}}, {" 3, 1 ,0", {3, 1, 0}}, {"3,,x,-2", {3, -2}}, {"1,1", {1, 1}},
               {"+1,- 2,2-", {}}, {"-0", {0}}};
  for (const auto& c : cases) EXPECT_EQ(parse_reminder_days(c.in), c.out) << c.in;
}

class SettingsStore : public kv::testing::DataDirTest {};

TEST_F(SettingsStore, EmptyValueReadsAsDefaultAndIntsParse) {
  init_db();
  Session db;
  EXPECT_EQ(setting_get(db, "payment.currency", "CLP"), "CLP");
  setting_set(db, "payment.currency", "");
  EXPECT_EQ(setting_get(db, "payment.currency", "CLP"), "CLP");
  setting_set(db, "payment.currency", "USD");
  EXPECT_EQ(setting_get(db, "payment.currency", "CLP"), "USD");
  setting_set(db, "payment.poll_interval_minutes", "abc");
  EXPECT_EQ(setting_get_int(db, "payment.poll_interval_minutes", 5), 5);
  setting_set(db, "payment.poll_interval_minutes", "0");
  EXPECT_EQ(setting_get_int(db, "payment.poll_interval_minutes", 5), 0);
  setting_set(db, "payment.poll_interval_minutes", " -7 ");
  EXPECT_EQ(setting_get_int(db, "payment.poll_interval_minutes", 5), -7);
  // Left to the caller to commit; then another session sees it.
  db.commit();
  Session other(SessionMode::Read);
  EXPECT_EQ(setting_get_int(other, "payment.poll_interval_minutes", 5), -7);
}

}  // namespace
}  // namespace kv::store
