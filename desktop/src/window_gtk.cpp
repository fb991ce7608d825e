#include "window.h"

// Implementation notes.
// GTK belongs to the main thread. Requests from other threads (the tray's
// callbacks on Windows, the activation socket here) are queued onto the main
// context; present_if_visible waits for its answer a few seconds at most,
// since the loop may not be running yet. The close button's "delete-event"
// asks the closing handler; TRUE from the signal keeps the window. Closing
// ends the loop through "destroy".

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "desktop_log.h"

namespace kv::desktop {

namespace {

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs `fn` on the main context: at once when already there.
void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class GtkWebWindow final : public Window {
 public:
  explicit GtkWebWindow(const WindowSpec& options) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, options.title.c_str());
    gtk_window_set_default_size(window_, options.width, options.height);
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, options.url.c_str());
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  }

  ~GtkWebWindow() override {
    if (window_) g_object_unref(window_);
  }

  void set_closing_handler(std::function<bool()> handler) override {
    closing_ = std::move(handler);
  }

  bool run(std::string&) override {
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_main();
    return true;
  }

  void show() override {
    run_on_main([this] {
      if (destroyed_) return;
      gtk_widget_show(GTK_WIDGET(window_));
      gtk_window_deiconify(window_);
      gtk_window_present(window_);
    });
  }

  bool hide() override {
    if (!on_main_thread()) {
      run_on_main([this] { hide(); });
      return true;
    }
    if (destroyed_) return false;
    gtk_widget_hide(GTK_WIDGET(window_));
    return !gtk_widget_get_visible(GTK_WIDGET(window_));
  }

  void destroy() override {
    run_on_main([this] {
      if (!destroyed_) gtk_widget_destroy(GTK_WIDGET(window_));
    });
  }

  bool present_if_visible() override {
    auto answer = std::make_shared<std::promise<bool>>();
    auto result = answer->get_future();
    run_on_main([this, answer] {
      const bool visible = !destroyed_ && gtk_widget_get_visible(GTK_WIDGET(window_));
      if (visible) {
        gtk_window_deiconify(window_);
        gtk_window_present(window_);
      }
      answer->set_value(visible);
    });
    if (result.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return false;
    return result.get();
  }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    return w->closing_ && !w->closing_() ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    static_cast<GtkWebWindow*>(self)->destroyed_ = true;
    gtk_main_quit();
  }

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::function<bool()> closing_;
  bool destroyed_ = false;  // main thread only
};

}  // namespace

bool init_window_system(int& argc, char**& argv, std::string& error) {
  if (gtk_init_check(&argc, &argv)) return true;
  error = "no hay pantalla disponible (DISPLAY)";
  return false;
}

std::unique_ptr<Window> create_window(const WindowSpec& options, std::string& error) {
  try {
    return std::make_unique<GtkWebWindow>(options);
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

bool open_in_browser(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return true;
  if (error) g_error_free(error);
  // Without a desktop session GIO knows no handler; xdg-open may.
  const std::string cmd = "xdg-open '" + url + "' >/dev/null 2>&1";
  return url.find('\'') == std::string::npos && std::system(cmd.c_str()) == 0;
}

void show_error_box(const std::string& title, const std::string& message) {
  if (!gdk_display_get_default()) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace kv::desktop
