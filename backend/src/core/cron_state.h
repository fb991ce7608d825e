// When the daily check last finished a run (UTC), for the health probe.
// One value, read and written from any thread without a lock.
#pragma once

#include <optional>

#include "core/clock.h"

namespace kv {

std::optional<Timestamp> last_cron_run();
void set_last_cron_run(std::optional<Timestamp> at);

}  // namespace kv
