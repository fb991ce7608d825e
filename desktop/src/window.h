// The application window: a native web view showing the user interface.
// Linux: a GtkWindow with a WebKitGTK view; Windows: a Win32 window hosting
// WebView2. Created and run on the main thread; show, hide, destroy and
// present may be requested from any thread (they run on the window's).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kv::desktop {

struct WindowSpec {
  std::string title;
  std::string url;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  // Called on the window's thread when the user closes it; false cancels
  // the close. Set before run().
  virtual void set_closing_handler(std::function<bool()> handler) = 0;
  // Runs the window loop until the window is gone; false when the web view
  // could not be started (nothing was shown then).
  virtual bool run(std::string& error) = 0;
  virtual void show() = 0;     // shown and restored from a minimised state
  virtual bool hide() = 0;     // false when hiding failed
  virtual void destroy() = 0;  // ends run()
  // Raises the window when it is shown; false when hidden or gone.
  virtual bool present_if_visible() = 0;
};

// Prepares the platform's window system; false (with the reason) when no
// window can be made here, for example without a display.
bool init_window_system(int& argc, char**& argv, std::string& error);

// The window, not yet shown; null (with the reason) when it cannot be made.
std::unique_ptr<Window> create_window(const WindowSpec& options, std::string& error);

// Opens the address in the system's default browser; false when none opened.
bool open_in_browser(const std::string& url);

// The message box of a failed start (error icon).
void show_error_box(const std::string& title, const std::string& message);

}  // namespace kv::desktop
