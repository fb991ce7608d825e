// The conditions the owner is alerted to while they last, checked in one
// place: WhatsApp not connected for WA_DISCONNECTED_GRACE while messages wait,
// messages that failed FAILED_SENDS_TO_ALERT sends in a row, and the disk of
// the data folder nearly full. Each run raises the alert of a condition that
// holds and resolves the one of a condition that ended (alerts.h). The
// "alert_check" job owns one AlertMonitor and runs it every
// ALERT_CHECK_INTERVAL; a monitor is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/clock.h"
#include "messaging/alerts.h"
#include "store/session.h"

namespace kv::messaging {

inline constexpr std::chrono::minutes ALERT_CHECK_INTERVAL{1};
// The disk is nearly full below either figure.
inline constexpr std::uint64_t DISK_LOW_BYTES = 500ull * 1024 * 1024;
inline constexpr double DISK_LOW_FRACTION = 0.05;

struct DiskSpace {
  std::uint64_t capacity = 0;
  std::uint64_t available = 0;
};

// The space of the disk holding a folder; nullopt when it cannot be read.
using FreeSpaceProbe = std::function<std::optional<DiskSpace>(const std::filesystem::path&)>;
std::optional<DiskSpace> system_free_space(const std::filesystem::path& dir);

bool disk_nearly_full(const DiskSpace& space);

// The "pending" notifications whose last FAILED_SENDS_TO_ALERT sends failed.
int64_t count_failing_notifications(store::Session& db);

class AlertMonitor {
 public:
  explicit AlertMonitor(FreeSpaceProbe free_space = system_free_space);

  // One check of every condition, timed by the installed clock (its
  // monotonic time for how long WhatsApp has been down). Never throws.
  void run();

 private:
  void check_whatsapp(int64_t pending);

  // Constant after construction.
  const FreeSpaceProbe free_space_;
  // Since when WhatsApp has been seen down with messages waiting.
  std::optional<Monotonic> disconnected_since_;
};

}  // namespace kv::messaging
