/*
 * Checks how settings are read back with a default, first within the session that wrote them and
 * then, after a commit, from another one.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include "store/schema.h"
#include "support/temp_dir.h"

namespace kv::store {
namespace {

class SettingsStore : public kv::testing::DataDirTest {};

TEST_F(SettingsStore, EmptyValueReadsAsDefaultAndIntsParse) {
  init_db();
  Session db;
  EXPECT_EQ(setting_get(db, "payment.currency", "CLP"), "CLP");
  // An empty value counts as not set, just like a missing row.
  setting_set(db, "payment.currency", "");
  EXPECT_EQ(setting_get(db, "payment.currency", "CLP"), "CLP");
  setting_set(db, "payment.currency", "USD");
  EXPECT_EQ(setting_get(db, "payment.currency", "CLP"), "USD");
  setting_set(db, "payment.poll_interval_minutes", "abc");
  // Text that is no number gives the default.
  EXPECT_EQ(setting_get_int(db, "payment.poll_interval_minutes", 5), 5);
  setting_set(db, "payment.poll_interval_minutes", "0");
  // Zero is a value of its own and does not fall back to 5.
  EXPECT_EQ(setting_get_int(db, "payment.poll_interval_minutes", 5), 0);
  setting_set(db, "payment.poll_interval_minutes", " -7 ");
  // Blanks around the number are ignored and the sign is kept.
  EXPECT_EQ(setting_get_int(db, "payment.poll_interval_minutes", 5), -7);
  // Left to the caller to commit; then another session sees it.
  db.commit();
  Session other(SessionMode::Read);
  EXPECT_EQ(setting_get_int(other, "payment.poll_interval_minutes", 5), -7);
}

}  // namespace
}  // namespace kv::store
