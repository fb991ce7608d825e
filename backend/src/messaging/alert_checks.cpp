// Implementation notes.
// WhatsApp is asked for its state only while messages wait, so an idle shop
// costs the local service nothing. A down time shorter than the grace (a
// restart of the service, a phone that reconnects) raises nothing: the
// monitor keeps, on the monotonic clock, when it first saw WhatsApp down,
// and forgets it as soon as WhatsApp is connected or nothing waits.
//
// A free space that cannot be read changes nothing: the disk alert neither
// rises nor ends on a failed reading.

#include "messaging/alert_checks.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "core/logging.h"
#include "core/paths.h"
#include "messaging/alerts.h"
#include "messaging/notification_queue.h"
#include "whatsapp/provider_registry.h"

namespace kv::messaging {

namespace {

constexpr NamedLogger LOG{"kavorin.alerts"};

// Raises the cause's alert while its condition holds; resolves an open one
// once it no longer does.
void settle(bool holds, std::string_view cause, const std::vector<std::string>& open,
            const std::function<AlertDraft()>& draft) {
  if (holds)
    raise_alert(draft());
  else if (std::find(open.begin(), open.end(), cause) != open.end())
    resolve_alert(cause);
}

bool whatsapp_connected() {
  try {
    return whatsapp::get_active_wa()->status().status == "connected";
  } catch (const std::exception& e) {
    LOG->debug("[Alertas] estado de WhatsApp ilegible: {}", e.what());
    return false;
  }
}

}  // namespace

std::optional<DiskSpace> system_free_space(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::space_info info = std::filesystem::space(dir, ec);
  if (ec) return std::nullopt;
  return DiskSpace{.capacity = info.capacity, .available = info.available};
}

bool disk_nearly_full(const DiskSpace& space) {
  if (space.available < DISK_LOW_BYTES) return true;
  return space.capacity > 0 && double(space.available) < DISK_LOW_FRACTION * double(space.capacity);
}

int64_t count_failing_notifications(store::Session& db) {
  return db
      .scalar_int(
          "SELECT COUNT(*) FROM notification_logs WHERE status = 'pending' AND failed_sends >= ?",
          FAILED_SENDS_TO_ALERT)
      .value_or(0);
}

AlertMonitor::AlertMonitor(FreeSpaceProbe free_space) : free_space_(std::move(free_space)) {}

void AlertMonitor::check_whatsapp(int64_t pending) {
  if (pending == 0 || whatsapp_connected()) {
    disconnected_since_.reset();
    return;
  }
  const Monotonic now = clock().monotonic();
  if (!disconnected_since_) disconnected_since_ = now;
}

void AlertMonitor::run() {
  try {
    int64_t pending = 0;
    int64_t failing = 0;
    std::vector<std::string> open;
    {
      store::Session db(store::SessionMode::Read);
      pending = count_pending_notifications(db);
      failing = count_failing_notifications(db);
      open = open_alert_causes(db);
    }
    check_whatsapp(pending);
    const bool down_long =
        disconnected_since_ && clock().monotonic() - *disconnected_since_ >= WA_DISCONNECTED_GRACE;
    settle(down_long, cause::WHATSAPP_DISCONNECTED, open,
           [&] { return alert::whatsapp_disconnected(pending); });
    settle(failing > 0, cause::DELIVERY_FAILING, open,
           [&] { return alert::delivery_failing(failing); });
    if (const auto space = free_space_(data_dir()))
      settle(disk_nearly_full(*space), cause::DISK_LOW, open,
             [&] { return alert::disk_low(space->available); });
  } catch (const std::exception& e) {
    LOG->error("[Alertas] error revisando alertas: {}", e.what());
  }
}

}  // namespace kv::messaging
