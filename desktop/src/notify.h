// The platform's toast notifications, installed as the server's native
// notifier (messaging::MessagingState::set_native_notifier). Application id "Kavorin Pro",
// a title, a body, the short duration, the default or the silent sound, and
// an "Abrir" button opening the link when one is given. Linux: libnotify to
// the session's notification daemon; Windows: the Shell notification area.
// Thread-safe.
#pragma once

#include <string_view>

#include "messaging/native_notify.h"

namespace kv::desktop {

// Prepares the platform's facility (on the main thread, once) and installs
// notify_native_platform as the notifier of the owner's messaging state.
void install_native_notifier(messaging::MessagingState& state);

// Shows one toast; false (logged at debug level) when it could not be shown,
// false without a log when the platform has no toasts here.
bool notify_native_platform(std::string_view title, std::string_view message, std::string_view link,
                            messaging::NotifySound sound);

}  // namespace kv::desktop
