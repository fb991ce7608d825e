// The notification-area icon: name "kavorin", tooltip "Kavorin Pro", the
// icon drawn at run time and the menu "Mostrar Kavorin", "Backup ahora",
// separator, "Salir". Linux: an AppIndicator (StatusNotifierItem) whose
// menu runs in the window loop; Windows: a Shell notification icon with its
// own message-loop thread. Callbacks run on the tray's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kv::desktop {

struct TrayCallbacks {
  std::function<void()> show;
  // The new backup file's name, or nullopt when no copy was made.
  std::function<std::optional<std::string>()> backup;
  std::function<void()> exit;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void stop() = 0;  // removes the icon; safe to repeat
};

// Starts the icon; null when the platform has no tray (logged as a warning).
std::unique_ptr<Tray> start_tray(TrayCallbacks callbacks);

// The menu actions, shared by every platform's tray.
void tray_on_show(const TrayCallbacks& callbacks);
void tray_on_backup(const TrayCallbacks& callbacks);
void tray_on_exit(Tray& tray, const TrayCallbacks& callbacks);

}  // namespace kv::desktop
