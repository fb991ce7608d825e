#include "tray.h"

#include "core/logging.h"
#include "messaging/native_notify.h"

namespace kv::desktop {

namespace {

constexpr NamedLogger LOG{"kavorin.tray"};

}  // namespace

void tray_on_show(const TrayCallbacks& callbacks) {
  try {
    if (callbacks.show) callbacks.show();
  } catch (const std::exception& e) {
    LOG->warn("on_show falló: {}", e.what());
  }
}

void tray_on_backup(const TrayCallbacks& callbacks) {
  using messaging::NotifySound;
  try {
    const std::optional<std::string> name = callbacks.backup ? callbacks.backup() : std::nullopt;
    if (name)
      messaging::notify_native("Backup creado", "Archivo: " + *name, "", NotifySound::Silent);
    else
      messaging::notify_native("Backup falló", "Revisá kavorin_error.log", "", NotifySound::Silent);
  } catch (const std::exception& e) {
    LOG->warn("on_backup falló: {}", e.what());
  }
}

void tray_on_exit(Tray& tray, const TrayCallbacks& callbacks) {
  try {
    tray.stop();
  } catch (const std::exception&) {
    // The exit goes ahead without the icon's clean-up.
  }
  try {
    if (callbacks.exit) callbacks.exit();
  } catch (const std::exception& e) {
    LOG->warn("on_exit falló: {}", e.what());
  }
}

}  // namespace kv::desktop
