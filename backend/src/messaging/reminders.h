// The reminder configuration: the days before and after an end date on
// which the daily check reminds, kept in row 1 of reminder_config as
// comma-separated text, with the defaults while that row is missing.
// Stateless; every function works in the caller's session and leaves the
// commit to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/session.h"

namespace kv::messaging {

inline constexpr std::string_view DEFAULT_DAYS_BEFORE = "3,1,0";
inline constexpr std::string_view DEFAULT_DAYS_AFTER = "1";

inline constexpr int64_t MIN_REMINDER_DAY = -30;
inline constexpr int64_t MAX_REMINDER_DAY = 60;

// The reminder days as configured; the defaults when the row is missing.
struct ReminderConfig {
  std::vector<int64_t> days_before;
  std::vector<int64_t> days_after;
  bool stored = false;                    // row 1 exists
  std::optional<std::string> updated_at;  // stored form
};

ReminderConfig load_reminder_config(store::Session& db);

// Stores both lists as they are in row 1 (created when missing) with
// updated_at now.
void save_reminder_config(store::Session& db, const std::vector<int64_t>& days_before,
                          const std::vector<int64_t>& days_after);

// The operator's lists, cleaned by sane_range, stored as save_reminder_config
// does. Out-of-range days are dropped, never refused.
void set_reminder_days(store::Session& db, const std::vector<int64_t>& days_before,
                       const std::vector<int64_t>& days_after);

// The whole numbers of a comma-separated day list, in order, repeats kept;
// items that are not an optional "-" and digits are skipped.
std::vector<int64_t> parse_reminder_days(std::string_view text);

// The days within MIN_REMINDER_DAY..MAX_REMINDER_DAY, without repeats, in
// descending order.
std::vector<int64_t> sane_range(const std::vector<int64_t>& days);

}  // namespace kv::messaging
