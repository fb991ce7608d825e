// Helpers of the desktop tests: temporary folders, free loopback ports,
// child processes with their own environment, polling without fixed sleeps,
// the X windows of the virtual display, a fake StatusNotifierWatcher that
// lets a test click the tray's menu over D-Bus, and a recorder of the
// notifications sent on the session bus.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kv::desktop::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

int free_port();
std::string read_text(const fs::path& p);
// Polls `cond` every 50 ms until it holds or the time is up.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit);

// A child process with our environment plus `env` (an empty value removes a
// variable).
class Child {
 public:
  // `output`, when given, receives its standard output and error.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const fs::path& output = {});
  ~Child();  // ends it when still running: SIGTERM, then SIGKILL after 5 s
  pid_t pid() const { return pid_; }
  // The exit code, -signal when killed, nullopt when still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Ids of the processes whose parent is `pid`.
std::vector<int> children_of(int pid);
std::string program_of(int pid);

// The top-level X windows of the display.
struct XWin {
  unsigned long id;
  std::string title;
  int width, height;
  bool mapped;
};
class Display11 {
 public:
  Display11();
  ~Display11();
  std::vector<XWin> toplevels();  // bottom to top
  std::optional<XWin> find(const std::string& title);
  void close(unsigned long w);  // what the title bar's close button sends
  unsigned long cover();        // a plain window mapped on top of everything

 private:
  void* d_;  // the X Display
};

// Owns org.kde.StatusNotifierWatcher while alive; remembers the items that
// register, and clicks their menu entries.
class FakeTrayHost {
 public:
  FakeTrayHost();
  ~FakeTrayHost();
  // Waits for an item to register; its bus name.
  std::optional<std::string> wait_item(std::chrono::milliseconds limit);
  // Labels of the item's menu entries, in order ("" for a separator).
  std::vector<std::string> menu_labels(const std::string& item);
  bool click(const std::string& item, const std::string& label);
  std::optional<std::string> item_property(const std::string& item, const char* name);

 private:
  struct Entry {
    int id;
    std::string label;
    std::string type;
  };
  std::vector<Entry> menu(const std::string& item, std::string& menu_path);
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char*,
                      GVariant*, GDBusMethodInvocation*, gpointer);
  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GError**, gpointer);

  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* bus_ = nullptr;
  guint owner_ = 0, object_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> items_;  // guarded by mutex_
};

// Records the Notify calls on the session bus through dbus-monitor.
class NotifyRecorder {
 public:
  NotifyRecorder();
  // The monitor's text so far.
  std::string text();
  pid_t pid() const { return monitor_->pid(); }
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit);

 private:
  TempDir dir_;
  std::unique_ptr<Child> monitor_;
};

}  // namespace kv::desktop::testing
