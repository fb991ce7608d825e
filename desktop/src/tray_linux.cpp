#include "tray.h"

// Implementation notes.
// The icon is a StatusNotifierItem made by libayatana-appindicator. That
// library fails quietly when nothing on the session bus shows such items, so
// the tray counts as available only when org.kde.StatusNotifierWatcher has
// an owner. The image is drawn at start and written as a PNG into a private
// temporary folder, since items name their icon by file. GTK is not
// thread-safe, so the menu lives in the window loop of the main thread: the
// show and exit actions are quick; the backup runs on a thread of its own so
// that a large copy never freezes the window. Item titles stand in for the
// tooltip (the protocol's tooltip is not offered by the library).

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <thread>

#include "core/logging.h"
#include "core/version.h"
#include "tray_icon.h"

namespace kv::desktop {

namespace fs = std::filesystem;

namespace {

constexpr NamedLogger LOG{"kavorin.tray"};

bool watcher_present(std::string& reason) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    reason = error ? error->message : "sin bus de sesión";
    if (error) g_error_free(error);
    return false;
  }
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool present = false;
  if (answer) {
    g_variant_get(answer, "(b)", &present);
    g_variant_unref(answer);
  } else {
    reason = error ? error->message : "sin respuesta del bus";
  }
  if (error) g_error_free(error);
  g_object_unref(bus);
  if (answer && !present) reason = "ningún StatusNotifierWatcher en la sesión";
  return present;
}

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(TrayCallbacks callbacks, fs::path icon_dir)
      : callbacks_(std::move(callbacks)), icon_dir_(std::move(icon_dir)) {
    const std::string icon = (icon_dir_ / "kavorin.png").string();
    indicator_ =
        app_indicator_new("kavorin", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, APP_TITLE);
    app_indicator_set_icon_full(indicator_, icon.c_str(), APP_TITLE);

    GtkWidget* menu = gtk_menu_new();
    GtkWidget* show = gtk_menu_item_new_with_label("Mostrar Kavorin");
    GtkWidget* backup = gtk_menu_item_new_with_label("Backup ahora");
    GtkWidget* exit = gtk_menu_item_new_with_label("Salir");
    g_signal_connect(show, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                       tray_on_show(static_cast<IndicatorTray*>(self)->callbacks_);
                     }),
                     this);
    g_signal_connect(backup, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                       const TrayCallbacks callbacks =
                           static_cast<IndicatorTray*>(self)->callbacks_;
                       std::thread([callbacks] { tray_on_backup(callbacks); }).detach();
                     }),
                     this);
    g_signal_connect(exit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                       auto* tray = static_cast<IndicatorTray*>(self);
                       tray_on_exit(*tray, tray->callbacks_);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), backup);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), exit);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // The default item: what a middle click on the icon runs.
    app_indicator_set_secondary_activate_target(indicator_, show);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  ~IndicatorTray() override { stop(); }

  void stop() override {
    if (!indicator_) return;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
    std::error_code ec;
    fs::remove_all(icon_dir_, ec);
  }

 private:
  TrayCallbacks callbacks_;
  fs::path icon_dir_;
  AppIndicator* indicator_ = nullptr;
};

}  // namespace

std::unique_ptr<Tray> start_tray(TrayCallbacks callbacks) {
  std::string reason;
  if (!watcher_present(reason)) {
    LOG->warn("System tray no disponible: {}", reason);
    return nullptr;
  }
  GError* error = nullptr;
  char* dir = g_dir_make_tmp("kavorin-tray-XXXXXX", &error);
  std::vector<unsigned char> rgba = draw_tray_icon_rgba(ICON_FONTS);
  bool saved = false;
  if (dir && !rgba.empty()) {
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, ICON_SIZE, ICON_SIZE,
                                 ICON_SIZE * 4, nullptr, nullptr);
    saved =
        gdk_pixbuf_save(pixbuf, (fs::path(dir) / "kavorin.png").c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
  }
  if (!saved) {
    LOG->warn("No se pudo generar el icono de tray: {}", error          ? error->message
                                                         : rgba.empty() ? "el dibujo falló"
                                                                        : "sin carpeta temporal");
    if (error) g_error_free(error);
    if (dir) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      g_free(dir);
    }
    return nullptr;
  }
  auto tray = std::make_unique<IndicatorTray>(std::move(callbacks), fs::path(dir));
  g_free(dir);
  LOG->info("System tray iniciado");
  return tray;
}

}  // namespace kv::desktop
