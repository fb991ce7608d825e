// The reminder configuration routes: read and replace the days before and
// after an end date on which the daily check reminds. Out-of-range days are
// dropped, never refused. Handlers keep no state.
#pragma once

#include <cstdint>
#include <vector>

#include "http/router.h"

namespace kv::messaging {

inline constexpr int64_t MIN_REMINDER_DAY = -30;
inline constexpr int64_t MAX_REMINDER_DAY = 60;

// The days within MIN_REMINDER_DAY..MAX_REMINDER_DAY, without repeats, in
// descending order.
std::vector<int64_t> sane_range(const std::vector<int64_t>& days);

void register_reminder_routes(http::Router& router);

}  // namespace kv::messaging
