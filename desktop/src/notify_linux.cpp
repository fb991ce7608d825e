#include "notify.h"

// Implementation notes.
// libnotify speaks org.freedesktop.Notifications on the session bus; without
// a bus there are no toasts here (false, nothing logged), with a bus but no
// daemon the show fails (false, logged at debug level). The "Abrir" action's
// signal arrives through the main loop, so a notification with a link is
// kept until the daemon closes it. libnotify keeps process-wide state
// without locks of its own: calls into it are serialised here.

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <mutex>
#include <string>

#include "core/logging.h"
#include "core/version.h"

namespace kv::desktop {

namespace {

constexpr int SHORT_DURATION_MS = 7000;

std::mutex g_mutex;

constexpr NamedLogger LOG{"kavorin.notifications"};

bool session_bus_reachable() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  if (!bus) return false;
  g_object_unref(bus);
  return true;
}

void open_link(NotifyNotification*, char*, gpointer data) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(static_cast<const char*>(data), nullptr, &error)) {
    LOG->debug("notify_native falló: {}", error ? error->message : "sin navegador");
    if (error) g_error_free(error);
  }
}

void release_on_close(NotifyNotification* n, gpointer) { g_object_unref(n); }

}  // namespace

void install_native_notifier(messaging::MessagingState& state) {
  {
    std::lock_guard lock(g_mutex);
    if (!notify_is_initted()) notify_init(APP_TITLE);
  }
  state.set_native_notifier(notify_native_platform);
}

bool notify_native_platform(std::string_view title, std::string_view message, std::string_view link,
                            messaging::NotifySound sound) {
  std::lock_guard lock(g_mutex);
  if (!notify_is_initted() || !session_bus_reachable()) return false;
  const std::string title_text(title), body_text(message);
  NotifyNotification* n = notify_notification_new(title_text.c_str(), body_text.c_str(), nullptr);
  notify_notification_set_app_name(n, APP_TITLE);
  notify_notification_set_timeout(n, SHORT_DURATION_MS);
  notify_notification_set_hint(n, "suppress-sound",
                               g_variant_new_boolean(sound == messaging::NotifySound::Silent));
  if (!link.empty())
    notify_notification_add_action(n, "open", "Abrir", open_link,
                                   g_strndup(link.data(), link.size()), g_free);
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  if (!shown) {
    LOG->debug("notify_native falló: {}", error ? error->message : "sin respuesta");
    if (error) g_error_free(error);
    g_object_unref(n);
    return false;
  }
  g_signal_connect(n, "closed", G_CALLBACK(release_on_close), nullptr);
  return true;
}

}  // namespace kv::desktop
