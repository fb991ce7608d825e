// The daily check: from the calendar alone, queue the expiry and late-payment
// reminders of the configured days, expel subscriptions that lapsed unpaid
// and queue their notice, then show a summary and wake the auto-sender, on
// the days the reminder configuration (reminders.h) names. run_daily_check
// may be called from any thread; one run proceeds at a time and a concurrent
// call returns at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "messaging/messaging_state.h"
#include "store/session.h"

namespace kv::messaging {

// Inserts a "pending" notification unless one of this subscription and type
// already belongs to today (then false). A refusal of the de-duplication
// index also gives false and leaves the caller's transaction intact; any
// other error propagates.
bool safe_add_notification(store::Session& db, int64_t subscription_id, std::string_view type,
                           std::string_view message,
                           std::optional<int64_t> account_id = std::nullopt);

// One run of the check, in a session of its own; never throws. Returns at
// once when another run is in progress.
void run_daily_check();

// When the last run ended (UTC); nothing before the first. The health probe
// reads it; one value of the installed MessagingState, read and written from
// any thread without a lock.
std::optional<Timestamp> last_cron_run();
void set_last_cron_run(std::optional<Timestamp> at);

// Holds the run lock while alive, as a concurrent run would.
class DailyCheckLockHolderForTest {
 public:
  DailyCheckLockHolderForTest();
  ~DailyCheckLockHolderForTest();
  DailyCheckLockHolderForTest(const DailyCheckLockHolderForTest&) = delete;
  DailyCheckLockHolderForTest& operator=(const DailyCheckLockHolderForTest&) = delete;
};

}  // namespace kv::messaging
