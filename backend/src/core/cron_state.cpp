#include "core/cron_state.h"

#include <atomic>

namespace kv {

namespace {
// Microseconds since the epoch; the minimum stands for "never".
std::atomic<int64_t> g_last{INT64_MIN};
}  // namespace

std::optional<Timestamp> last_cron_run() {
  const int64_t v = g_last.load();
  if (v == INT64_MIN) return std::nullopt;
  return Timestamp{std::chrono::microseconds{v}};
}

void set_last_cron_run(std::optional<Timestamp> at) {
  g_last.store(at ? at->time_since_epoch().count() : INT64_MIN);
}

}  // namespace kv
