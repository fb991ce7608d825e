/*
 * Holds the notifier as a shared pointer under a mutex; notify_native copies that pointer and
 * calls the notifier with the mutex released.
 */
#include "messaging/native_notify.h"

#include <memory>
#include <mutex>

#include "core/logging.h"

namespace kv::messaging {

constexpr NamedLogger LOG{"kavorin.notifications"};

void MessagingState::set_native_notifier(NativeNotifier notifier) {
  // An empty function is stored as null, so readers see it as none installed.
  auto next = notifier ? std::make_shared<const NativeNotifier>(std::move(notifier)) : nullptr;
  std::lock_guard lock(notifier_mutex_);
  notifier_ = std::move(next);
}

std::shared_ptr<const NativeNotifier> MessagingState::native_notifier() const {
  std::lock_guard lock(notifier_mutex_);
  return notifier_;
}

bool notify_native(std::string_view title, std::string_view message, std::string_view link,
                   NotifySound sound) {
  if (!MessagingState::installed()) return false;
  // This copy keeps the notifier alive during the call even if another thread replaces it.
  const auto notifier = MessagingState::current().native_notifier();
  if (!notifier || !*notifier) return false;
  try {
    return (*notifier)(title, message, link, sound);
  } catch (const std::exception& e) {
    // A std::exception from the notifier counts as no toast shown.
    LOG->debug("notify_native falló: {}", e.what());
    return false;
  }
}

}  // namespace kv::messaging
