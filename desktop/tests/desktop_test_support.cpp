/*
 * Lets the desktop tests start real programs and observe them from outside: through their exit
 * status and /proc, their X11 windows, their tray item on the session bus and their notifications.
 * Waiting is done by polling, with one helper behind child exits, tray registrations and
 * notification text. The tray host answers incoming bus calls on a thread of its own, which shares
 * the list of registered items with the test's thread under a mutex. The queries about an item and
 * its menu are synchronous calls made on the thread of whoever asks.
 */
#include "desktop_test_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tool_output.h"

extern char** environ;

namespace kv::desktop::testing {

TempDir::TempDir() {
  // mkdtemp writes the generated name over the X characters, so this must be a writable array and
  // not a literal.
  char tmpl[] = "/tmp/kavorin-desktop-XXXXXX";
  path_ = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed again so that the program under test can bind the port; nothing reserves the number in
// between.
int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero.
// The wait may overrun the limit by one 50 ms sleep plus the time the condition itself takes.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The child gets this process's environment with the entries of env replacing those of the same
// name. An empty value removes the variable: {"DISPLAY", ""} starts the child with no DISPLAY at
// all.
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const fs::path& output) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (!env.count(kv.substr(0, kv.find('=')))) env_text.push_back(kv);
  }
  for (const auto& [k, v] : env)
    if (!v.empty()) env_text.push_back(k + "=" + v);
  // These arrays point into the strings of env_text and argv_copy, so they are filled only once
  // those vectors have stopped growing; both must outlive the spawn call.
  std::vector<char*> envp, args;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    // Actions run in the order they were added: stdout is opened first, then stderr is made a copy
    // of it. Appending keeps what an earlier child wrote to the same file.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  // After a failed start pid_ is -1, and kill with -1 would signal every process this user may
  // reach. Once the status is collected, the number may already belong to another process.
  if (pid_ > 0 && !status_) {
    // Asked first, as a logout asks: a launcher then stops its own children.
    ::kill(pid_, SIGTERM);
    if (wait(5s)) return;
    ::kill(pid_, SIGKILL);
    // SIGKILL leaves a zombie until it is collected, which this second wait does.
    wait(5s);
  }
}

// Gives the exit code, or the negated signal number: exit 3 gives 3, death by SIGKILL gives -9.
// Empty means the child was still running at the limit. The status is kept because waitpid hands
// it out only once.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  wait_until(
      [&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_)
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return status_.has_value();
      },
      limit);
  return status_;
}

// A zero limit makes a single check. It also collects a child that has just ended.
bool Child::running() { return !wait(0ms).has_value(); }

std::vector<int> children_of(int pid) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const ProcStat st = parse_proc_stat(read_text(e.path() / "stat"));
    const std::string stat_text = read_text(e.path() / "stat");
    // The state letter follows the parenthesised program name. A zombie stays listed until its
    // parent collects it, but it no longer runs and is not counted.
    const bool zombie = stat_text.find(") Z ") != std::string::npos;
    if (st.pid && st.ppid == pid && !zombie) out.push_back(st.pid);
  }
  return out;
}

std::string program_of(int pid) {
  return proc_program_name(read_text("/proc/" + std::to_string(pid) + "/cmdline"));
}

// ---- X11

#define DPY static_cast<::Display*>(d_)

namespace {

// A window of the launcher may go away between the tree query and the
// questions about it; Xlib's default handler would end the test process on
// that BadWindow. The failed call returns an error status instead, and the
// window is skipped.
int ignore_x_error(::Display*, XErrorEvent*) { return 0; }

}  // namespace

// The error handler belongs to the whole process, not to this connection, and stays installed
// after the object is gone.
Display11::Display11() : d_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignore_x_error); }
Display11::~Display11() {
  if (d_) XCloseDisplay(DPY);
}

// Lists the direct children of the root window, hidden ones included, from the bottom of the stack
// to the top. Without a display the list is empty.
std::vector<XWin> Display11::toplevels() {
  std::vector<XWin> out;
  if (!d_) return out;
  ::Window root_return, parent;
  ::Window* kids = nullptr;
  unsigned n = 0;
  XQueryTree(DPY, DefaultRootWindow(DPY), &root_return, &parent, &kids, &n);
  const Atom net_name = XInternAtom(DPY, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(DPY, "UTF8_STRING", False);
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(DPY, kids[i], &attrs)) continue;
    std::string title;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* prop = nullptr;
    // The length is in 32-bit units, so up to 4096 bytes of title are read. Without a UTF-8
    // _NET_WM_NAME the title stays empty and the window is still listed.
    if (XGetWindowProperty(DPY, kids[i], net_name, 0, 1024, False, utf8, &type, &format, &items,
                           &after, &prop) == Success &&
        prop) {
      title.assign(reinterpret_cast<char*>(prop), items);
      XFree(prop);
    }
    out.push_back({kids[i], title, attrs.width, attrs.height, attrs.map_state == IsViewable});
  }
  if (kids) XFree(kids);
  return out;
}

// The title must match exactly. Of several windows with the same title, the lowest in the stack is
// returned.
std::optional<XWin> Display11::find(const std::string& title) {
  for (const auto& w : toplevels())
    if (w.title == title) return w;
  return std::nullopt;
}

// Sends the message a window manager sends for the close button, so the program's own close
// handling runs and may refuse.
void Display11::close(unsigned long w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(DPY, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(DPY, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(DPY, w, False, NoEventMask, &ev);
  XFlush(DPY);
}

// Puts a black 1400 by 900 window on top of the others. XSync returns after the server has handled
// the mapping. The window lasts until the connection closes.
unsigned long Display11::cover() {
  const ::Window w = XCreateSimpleWindow(DPY, DefaultRootWindow(DPY), 0, 0, 1400, 900, 0, 0, 0);
  XMapRaised(DPY, w);
  XSync(DPY, False);
  return w;
}

// ---- StatusNotifierWatcher

namespace {

// GDBus checks incoming calls against this description, so the handlers see only the members
// declared here.
const char* WATCHER_XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

void FakeTrayHost::on_call(GDBusConnection*, const char* sender, const char*, const char*,
                           const char* method, GVariant* params, GDBusMethodInvocation* inv,
                           gpointer self) {
  auto* host = static_cast<FakeTrayHost*>(self);
  // With sender :1.42, the argument /a/b is stored as ":1.42/a/b", while the bus name org.x is
  // stored as "org.x/StatusNotifierItem". split_item relies on that slash.
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const char* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    // Items give either their bus name or their object path.
    std::string item = arg && arg[0] == '/' ? std::string(sender) + arg : std::string(sender);
    if (arg && arg[0] != '/') item = std::string(arg) + "/StatusNotifierItem";
    std::lock_guard lock(host->mutex_);
    host->items_.push_back(item);
  }
  // Host registrations are answered too, with an empty reply, so that no caller is left waiting.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* FakeTrayHost::on_get(GDBusConnection*, const char*, const char*, const char*,
                               const char* property, GError**, gpointer) {
  // Reports that a host is present, which items may check before they choose to show themselves.
  if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0)
    return g_variant_new_boolean(TRUE);
  if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

FakeTrayHost::FakeTrayHost() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // GDBus delivers an object's calls to the context that was the thread default when it was
  // registered. Pushing context_ first sends them to the loop that thread_ runs later.
  g_main_context_push_thread_default(context_);
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    // The object is registered before the name is requested, so an item that reacts to the name
    // finds something to call.
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
  // Pushing a context also acquires it, and one thread at a time can own it. It is given up here
  // before the new thread takes it.
  g_main_context_pop_thread_default(context_);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

FakeTrayHost::~FakeTrayHost() {
  // The name goes first, so new items stop finding the watcher, then the object. The loop and its
  // context are released only after the join, because the thread uses both until then.
  if (bus_) {
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    g_dbus_connection_unregister_object(bus_, object_);
  }
  g_main_loop_quit(loop_);
  thread_.join();
  if (bus_) g_object_unref(bus_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Returns the latest registration without removing it, so a later call gives the same item at once
// if no other has come.
std::optional<std::string> FakeTrayHost::wait_item(std::chrono::milliseconds limit) {
  std::optional<std::string> out;
  wait_until(
      [&] {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) out = items_.back();
        return out.has_value();
      },
      limit);
  return out;
}

namespace {

// "name/path" split at the first slash.
std::pair<std::string, std::string> split_item(const std::string& item) {
  const auto slash = item.find('/');
  // ":1.42/StatusNotifierItem" gives ":1.42" and "/StatusNotifierItem"; the slash stays with the
  // path, since object paths begin with one.
  return {item.substr(0, slash), item.substr(slash)};
}

}  // namespace

// Empty when the call fails. A property that is neither a string nor an object path gives an empty
// string instead.
std::optional<std::string> FakeTrayHost::item_property(const std::string& item, const char* name) {
  auto [dest, path] = split_item(item);
  GVariant* r = g_dbus_connection_call_sync(
      bus_, dest.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return std::nullopt;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                            g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "";
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

// Reads the first level of the item's menu, in menu order. menu_path is handed back because click
// needs it to address the same menu object.
std::vector<FakeTrayHost::Entry> FakeTrayHost::menu(const std::string& item,
                                                    std::string& menu_path) {
  std::vector<Entry> out;
  auto path = item_property(item, "Menu");
  if (!path) return out;
  menu_path = *path;
  const std::string dest = split_item(item).first;
  const char* props[] = {"label", "type", nullptr};
  // Parent 0 is the root of the menu, and depth -1 asks for all levels below it.
  GVariant* r =
      g_dbus_connection_call_sync(bus_, dest.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                                  "GetLayout", g_variant_new("(ii^as)", 0, -1, props), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return out;
  guint32 revision;
  GVariant* layout = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children arrive as variants inside an array, so each is unwrapped before its id and
    // properties can be read.
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id;
    GVariant* p = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &p, nullptr);
    Entry e{id, "", ""};
    const char* s = nullptr;
    // "&s" lends a pointer into p, so the text is copied into the entry before p is released. A
    // missing label or type stays empty.
    if (g_variant_lookup(p, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(p, "type", "&s", &s)) e.type = s;
    out.push_back(e);
    g_variant_unref(p);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

std::vector<std::string> FakeTrayHost::menu_labels(const std::string& item) {
  std::string path;
  std::vector<std::string> out;
  // A separator keeps its place as an empty string: Open, separator, Quit gives {"Open", "",
  // "Quit"}.
  for (const auto& e : menu(item, path)) out.push_back(e.type == "separator" ? "" : e.label);
  return out;
}

// Reads the menu afresh to get the entry's current id and clicks the first one with this label.
// True means the program answered the event, not that the action has finished; false also covers a
// label that is not there.
bool FakeTrayHost::click(const std::string& item, const std::string& label) {
  std::string path;
  for (const auto& e : menu(item, path)) {
    if (e.label != label) continue;
    GVariant* r = g_dbus_connection_call_sync(
        bus_, split_item(item).first.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }
  return false;
}

// ---- notifications

NotifyRecorder::NotifyRecorder() {
  const std::string out = (dir_.path() / "monitor.txt").string();
  // exec replaces the shell with dbus-monitor, so the signals Child sends reach the monitor
  // itself.
  monitor_ = std::make_unique<Child>(
      std::vector<std::string>{"sh", "-c",
                               "exec dbus-monitor --session "
                               "\"interface='org.freedesktop.Notifications',member='Notify'\" > " +
                                   out},
      std::map<std::string, std::string>{});
  // The monitor announces itself with the NameAcquired of its connection.
  wait_for("NameAcquired", 5s);
}

std::string NotifyRecorder::text() { return read_text(dir_.path() / "monitor.txt"); }

// Searches everything recorded since the start, so text from an earlier notification matches as
// well.
bool NotifyRecorder::wait_for(const std::string& needle, std::chrono::milliseconds limit) {
  return wait_until([&] { return text().find(needle) != std::string::npos; }, limit);
}

}  // namespace kv::desktop::testing
