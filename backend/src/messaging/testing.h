// Messaging's test hooks, on the installed MessagingState; for tests,
// benchmarks and fuzz targets only (production code never includes a testing
// header).
#pragma once

#include <chrono>

#include "messaging/daily_check.h"
#include "whatsapp/testing.h"

namespace kv::messaging {

// What a run of the daily check does outside the database.
void set_daily_check_effects_for_test(DailyCheckEffects effects);
// The pause between sends stays a real pause; tests only shorten it (for
// both paces).
void set_send_pause_for_test(std::chrono::milliseconds min, std::chrono::milliseconds max);
// Multiplies every fire_wa delay (1.0 restores it).
void set_fire_delay_scale_for_test(double scale);
// Waits until no thread started by fire_wa is left and joins those that
// ended; false when the time ran out.
bool wait_for_fired_threads_for_test(std::chrono::milliseconds timeout);

}  // namespace kv::messaging
