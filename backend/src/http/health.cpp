/*
 * Builds the health answer in one pass: a read session runs a trivial query and then the pending
 * count, and the WhatsApp state and last cron time are asked for outside it. `ok` needs all three
 * to be good, while a database exception is logged and reported as a flag.
 */
#include "http/health.h"

#include "core/logging.h"
#include "core/version.h"

namespace kv::http {

namespace {

constexpr NamedLogger LOG{"main"};

// A scheduler whose daily check has not ended a run for this long is stale.
constexpr std::chrono::seconds CRON_STALE_AFTER{1800};

Json health(const HealthParts& parts) {
  bool db_ok = false;
  int64_t pending = 0;
  try {
    store::Session session(store::SessionMode::Read);
    session.scalar_int("SELECT 1");
    db_ok = true;
    if (parts.pending_notifications) pending = parts.pending_notifications(session);
  } catch (const std::exception& e) {
    // The count can throw after `db_ok` was set, so both values are put back.
    db_ok = false;
    pending = 0;
    LOG->warn("/api/health DB error: {}", e.what());
  }

  const std::string wa_status = parts.wa_status ? parts.wa_status() : "offline";
  const auto last = parts.last_cron_run ? parts.last_cron_run() : std::nullopt;
  // With no recorded run this is false. A run 1800 s ago is still fresh, one 1801 s ago is stale.
  const bool stale = last && (utcnow() - *last) > CRON_STALE_AFTER;
  Json out;
  out["ok"] = db_ok && wa_status == "connected" && !stale;
  out["db"] = db_ok;
  out["wa_status"] = wa_status;
  out["last_cron_run"] = last ? Json(format_iso_timestamp(*last)) : Json(nullptr);
  out["cron_stale"] = stale;
  out["pending_notifications"] = pending;
  out["auth_required"] = true;
  out["version"] = APP_VERSION;
  return out;
}

}  // namespace

void register_health_route(Router& router, HealthParts parts) {
  router.get("/api/health", [parts = std::move(parts)](Context&) { return health(parts); });
}

}  // namespace kv::http
