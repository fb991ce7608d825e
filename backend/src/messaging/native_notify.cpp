/*
 * Keeps one process-wide notifier behind a mutex; set_native_notifier swaps it and notify_native
 * calls whichever is installed.
 */
#include "messaging/native_notify.h"

#include <memory>
#include <mutex>

#include "core/logging.h"

namespace kv::messaging {

namespace {

std::mutex g_mutex;
std::shared_ptr<const NativeNotifier> g_notifier;  // guarded by g_mutex

}  // namespace

bool notify_native(std::string_view title, std::string_view message, std::string_view link,
                   NotifySound sound) {
  std::shared_ptr<const NativeNotifier> notifier;
  {
    std::lock_guard lock(g_mutex);
    // Copying the pointer keeps this notifier alive if another thread replaces it, and lets the
    // call run unlocked.
    notifier = g_notifier;
  }
  if (!notifier || !*notifier) return false;
  try {
    return (*notifier)(title, message, link, sound);
  } catch (const std::exception& e) {
    logger("kavorin.notifications")->debug("notify_native falló: {}", e.what());
    return false;
  }
}

void set_native_notifier(NativeNotifier notifier) {
  // An empty function is stored as null, so both mean none installed.
  auto next = notifier ? std::make_shared<const NativeNotifier>(std::move(notifier)) : nullptr;
  std::lock_guard lock(g_mutex);
  g_notifier = std::move(next);
}

}  // namespace kv::messaging
