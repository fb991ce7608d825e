// Native desktop notifications (toasts). The server shows none by itself:
// the desktop launcher installs the platform's notifier at start, and until
// then (or in the standalone server) notify_native shows nothing and reports
// false. Safe to call from any thread; never throws.
#pragma once

#include <functional>
#include <string_view>

namespace kv::messaging {

enum class NotifySound { Default, Silent };

// The link of the system's own notifications: the web interface.
inline constexpr std::string_view APP_URL = "http://127.0.0.1:8282";

// Shows a toast with a title, a body and an optional link to open (an
// "Abrir" button); true when one was shown.
bool notify_native(std::string_view title, std::string_view message, std::string_view link = "",
                   NotifySound sound = NotifySound::Default);

using NativeNotifier = std::function<bool(std::string_view title, std::string_view message,
                                          std::string_view link, NotifySound sound)>;

// Installs the platform's notifier (an empty one removes it).
void set_native_notifier(NativeNotifier notifier);

}  // namespace kv::messaging
