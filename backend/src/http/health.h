// The health probe, GET /api/health (no token): the frame checks the
// database itself and asks the features for the rest through the parts that
// the wiring hands it where the features meet. It answers 200 always. Parts
// are called on the server's worker threads, several at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "http/router.h"
#include "store/session.h"

namespace kv::http {

struct HealthParts {
  // The number of pending notifications, read in the probe's session; a
  // throw counts as a database failure. Absent: 0.
  std::function<int64_t(store::Session&)> pending_notifications;
  // The state of the local WhatsApp service, given within 1.5 s: "connected"
  // when messages can be sent, "offline" when unreachable. Absent: "offline".
  std::function<std::string()> wa_status;
  // When the daily check last finished a run (UTC). Absent: never.
  std::function<std::optional<Timestamp>()> last_cron_run;
};

// Registers GET /api/health, answered with these parts.
void register_health_route(Router& router, HealthParts parts);

}  // namespace kv::http
