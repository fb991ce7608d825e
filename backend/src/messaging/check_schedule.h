// When the daily check runs: once a day just after midnight, and again every
// few minutes (with a checkpoint of the write-ahead log), so that a run that
// failed is tried again. The scheduler and the texts that tell the owner
// about it read these.
#pragma once

#include <chrono>

namespace kv::messaging {

inline constexpr int DAILY_CHECK_HOUR = 0;
inline constexpr int DAILY_CHECK_MINUTE = 5;
inline constexpr std::chrono::minutes DAILY_CHECK_RETRY_INTERVAL{10};

}  // namespace kv::messaging
