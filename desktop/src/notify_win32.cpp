#include "notify.h"

// Implementation notes.
// Toasts go out as the tray icon's balloons, which Windows 10 and later show
// as toast notifications of the program, under its name; the "Abrir" action
// is a click on the balloon, which opens the link. Without the tray icon
// there is no toast here: false, nothing logged. The process takes the
// application id "Kavorin Pro", which groups its toasts under that name.

#ifdef _WIN32

#include <windows.h>
#include <shobjidl.h>

#include "core/logging.h"
#include "core/version.h"
#include "tray_balloon_win32.h"
#include "win32_util.h"

namespace kv::desktop {

constexpr NamedLogger LOG{"kavorin.notifications"};

void install_native_notifier(messaging::MessagingState& state) {
  SetCurrentProcessExplicitAppUserModelID(win32::widen(APP_TITLE).c_str());
  state.set_native_notifier(notify_native_platform);
}

bool notify_native_platform(std::string_view title, std::string_view message, std::string_view link,
                            messaging::NotifySound sound) {
  try {
    return show_tray_balloon(std::string(title), std::string(message), std::string(link),
                             sound == messaging::NotifySound::Silent);
  } catch (const std::exception& e) {
    LOG->debug("notify_native falló: {}", e.what());
    return false;
  }
}

}  // namespace kv::desktop

#endif
