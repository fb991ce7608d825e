// Native desktop notifications (toasts) of the server. Until the desktop
// shell provides them, notify_native shows nothing and reports false. Safe to
// call from any thread.
#pragma once

#include <string_view>

namespace kv::messaging {

enum class NotifySound { Default, Silent };

// Shows a toast with a title, a body and an optional link to open; true when
// one was shown.
bool notify_native(std::string_view title, std::string_view message, std::string_view link = "",
                   NotifySound sound = NotifySound::Default);

}  // namespace kv::messaging
