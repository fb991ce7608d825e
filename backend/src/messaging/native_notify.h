// Native desktop notifications (toasts). The server shows none by itself:
// the desktop launcher installs the platform's notifier in the owner's
// messaging state at start (MessagingState::set_native_notifier), and until
// then (or in the standalone server, or with no owner) notify_native shows
// nothing and reports false. Safe to call from any thread; never throws.
#pragma once

#include <string_view>

#include "messaging/messaging_state.h"

namespace kv::messaging {

// The link of the system's own notifications: the web interface.
inline constexpr std::string_view APP_URL = "http://127.0.0.1:8282";

// Shows a toast with a title, a body and an optional link to open (an
// "Abrir" button); true when one was shown.
bool notify_native(std::string_view title, std::string_view message, std::string_view link = "",
                   NotifySound sound = NotifySound::Default);

}  // namespace kv::messaging
