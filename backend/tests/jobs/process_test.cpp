// Two process owners alive at once (a second stands in for the first until
// it ends) keep their own state: what one sets never reaches the other.
#include "jobs/process.h"

#include <gtest/gtest.h>

#include <mutex>

#include "backup/full_backup_routes.h"
#include "core/paths.h"
#include "jobs/testing.h"
#include "messaging/native_notify.h"
#include "support/temp_dir.h"

namespace kv::jobs {
namespace {

using kv::testing::TempDir;

TEST(ProcessOwner, EachOwnerKeepsItsDataDirectoryNotifierAndRestoreLock) {
  TempDir dir;
  const auto first_data = dir.path() / "first";
  set_data_dir_for_test(first_data);
  int first_toasts = 0;
  Process::current().messaging().set_native_notifier(
      [&](std::string_view, std::string_view, std::string_view, messaging::NotifySound) {
        ++first_toasts;
        return true;
      });
  std::unique_lock first_restore(backup::restore_lock());
  {
    Process second;
    // Nothing of the first owner's: the data directory the environment
    // names, no notifier, no restore under way.
    EXPECT_NE(data_dir(), first_data);
    EXPECT_FALSE(messaging::notify_native("Pago recibido", "x"));
    std::unique_lock second_restore(backup::restore_lock(), std::try_to_lock);
    EXPECT_TRUE(second_restore.owns_lock());
    set_data_dir_for_test(dir.path() / "second");
    EXPECT_EQ(data_dir(), dir.path() / "second");
  }
  // The first owner's again, as it left them.
  EXPECT_EQ(data_dir(), first_data);
  EXPECT_TRUE(messaging::notify_native("Pago recibido", "x"));
  EXPECT_EQ(first_toasts, 1);
  std::unique_lock again(backup::restore_lock(), std::try_to_lock);
  EXPECT_FALSE(again.owns_lock());
}

}  // namespace
}  // namespace kv::jobs
