// The Linux process facility and the supervision over it, with real
// processes: a listener found by its port, a tree killed whole, browsers of
// the WhatsApp profile told apart by name and command line, and the web
// view's helpers killed only when they descend from this process.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "desktop_log.h"
#include "desktop_test_support.h"
#include "launcher.h"
#include "port_probe.h"
#include "processes.h"
#include "supervision.h"

namespace kv::desktop::testing {
namespace {

// One desktop log for the whole test binary.
const fs::path& log_dir() {
  static TempDir* dir = [] {
    auto* d = new TempDir();
    setup_desktop_log(d->path());
    return d;
  }();
  return dir->path();
}
std::string desktop_log() { return read_text(log_dir() / "kavorin_error.log"); }

// A program that sleeps under the given name, started with the given argv[0].
std::unique_ptr<Child> sleeper(const fs::path& as, std::vector<std::string> more = {}) {
  fs::create_directories(as.parent_path());
  std::error_code ec;
  fs::create_symlink("/bin/sleep", as, ec);
  std::vector<std::string> argv{as.string(), "60"};
  argv.insert(argv.end(), more.begin(), more.end());
  return std::make_unique<Child>(argv, std::map<std::string, std::string>{});
}

bool alive(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

TEST(Processes, ListenerFoundByItsPortOnly) {
  const int port = free_port();
  Child listener({"node", "-e", "require('net').createServer().listen(" + std::to_string(port) +
                                    ",'127.0.0.1')"},
                 {});
  ASSERT_TRUE(wait_until([&] { return port_open(port, 200ms); }, 10s));
  EXPECT_EQ(pids_on_port(port), (std::set<int>{listener.pid()}));
  EXPECT_TRUE(pids_on_port(free_port()).empty());
}

TEST(Processes, TaskkillTreeEndsTheProcessAndItsDescendants) {
  Child shell({"sh", "-c", "sleep 60 & sleep 60 & wait"}, {});
  std::vector<int> kids;
  ASSERT_TRUE(wait_until([&] { return (kids = children_of(shell.pid())).size() == 2; }, 5s));
  taskkill_tree(shell.pid());
  EXPECT_EQ(shell.wait(5s), -SIGKILL);
  // The orphans go to init (or a subreaper), which reaps them.
  for (int k : kids) EXPECT_TRUE(wait_until([&] { return !alive(k); }, 5s)) << k;
}

TEST(Supervision, OnlyBrowsersOfTheProfileAreKilled) {
  log_dir();
  TempDir dir;
  LauncherPaths paths;
  paths.session_dir = dir.path() / "wa-session";
  const fs::path profile = paths.session_dir / "session-kavorin";
  auto browser = sleeper(profile / "chromium");               // its argv[0] holds the marker
  auto other_browser = sleeper(dir.path() / "other" / "chromium");  // another profile
  // The folder name alone, with no Node parent: a leftover of a crashed run.
  auto leftover = sleeper(dir.path() / "crashed" / "session-kavorin" / "chromium");
  auto helper = sleeper(profile / "helper");                  // not a browser
  // A browser of the same folder name that a running service (Node) drives
  // elsewhere: another copy's, left alone.
  std::error_code ec;
  fs::create_directories(dir.path() / "elsewhere" / "session-kavorin");
  fs::create_symlink("/bin/sleep", dir.path() / "elsewhere" / "session-kavorin" / "chromium", ec);
  Child served({"node", "-e",
                "require('child_process').spawn(process.argv[1], ['60'], {stdio: 'ignore'});"
                "setTimeout(() => {}, 60000)",
                (dir.path() / "elsewhere" / "session-kavorin" / "chromium").string()},
               {});
  std::vector<int> served_browser;
  ASSERT_TRUE(wait_until([&] { return (served_browser = children_of(served.pid())).size() == 1; }, 5s));
  ASSERT_TRUE(wait_until([&] { return alive(browser->pid()) && alive(helper->pid()); }, 5s));

  EXPECT_EQ(kill_wa_browsers(paths), 2);
  EXPECT_EQ(browser->wait(5s), -SIGKILL);
  EXPECT_EQ(leftover->wait(5s), -SIGKILL);
  EXPECT_TRUE(other_browser->running());
  EXPECT_TRUE(helper->running());
  EXPECT_TRUE(alive(served_browser[0]));
  const int low = std::min(browser->pid(), leftover->pid());
  const int high = std::max(browser->pid(), leftover->pid());
  EXPECT_NE(desktop_log().find("WA Chromium terminados: [" + std::to_string(low) + ", " +
                               std::to_string(high) + "]"),
            std::string::npos)
      << desktop_log();
  EXPECT_EQ(kill_wa_browsers(paths), 0);
  taskkill_tree(served.pid());
}

TEST(Supervision, WebViewHelpersOfOtherProcessesSurvive) {
  log_dir();
  TempDir dir;
  auto ours = sleeper(dir.path() / "WebKitWebProcess");
  // Started by a shell: its parent chain does not run through web view processes.
  std::error_code ec;
  fs::create_symlink("/bin/sleep", dir.path() / "WebKitNetworkProcess", ec);
  Child shell({"sh", "-c", (dir.path() / "WebKitNetworkProcess").string() + " 60; true"}, {});
  std::vector<int> theirs;
  ASSERT_TRUE(wait_until([&] { return (theirs = children_of(shell.pid())).size() == 1; }, 5s));
  ASSERT_TRUE(alive(ours->pid()));

  kill_webview_children();
  EXPECT_EQ(ours->wait(5s), -SIGKILL);
  EXPECT_TRUE(alive(theirs[0]));
  EXPECT_NE(desktop_log().find("WebView2 children terminados: 1"), std::string::npos);
  taskkill_tree(shell.pid());
}

TEST(Supervision, KillingTheServiceWithNothingOnItsPortReportsNone) {
  log_dir();
  TempDir dir;
  LauncherPaths paths;
  paths.wa_port = free_port();
  paths.session_dir = dir.path() / "wa-session";
  EXPECT_FALSE(kill_wa_service(paths));
}

TEST(ComponentCheck, NamesEachMissingPiece) {
  TempDir dir;
  const fs::path front = dir.path() / "frontend", back = dir.path() / "backend";
  EXPECT_NE(check_critical_components(front, back).find("Ejecutá de nuevo el instalador"),
            std::string::npos);
  fs::create_directories(front);
  fs::create_directories(back / "migrations");
  std::ofstream(front / "index.html") << "<html>";
  std::string missing = check_critical_components(front, back);
  EXPECT_NE(missing.find("migrations.ini"), std::string::npos) << missing;
  EXPECT_EQ(missing.find("index.html"), std::string::npos) << missing;
  std::ofstream(back / "migrations.ini") << "[migrations]";
  EXPECT_EQ(check_critical_components(front, back), "");
}

}  // namespace
}  // namespace kv::desktop::testing
