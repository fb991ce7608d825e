// The Linux process facility and the supervision over it, with real
// processes: a listener found by its port, a tree killed whole, browsers of
// our WhatsApp profile and our service told apart from other copies' and
// other users', and the web view's helpers killed only when they descend
// from this process.
#include <signal.h>
#include <unistd.h>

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
  Child listener({"node", "-e",
                  "require('net').createServer().listen(" + std::to_string(port) + ",'127.0.0.1')"},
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

// The argv of a program run as the unprivileged user "nobody" (the tests
// run as root; as anyone else the command is not allowed and the case skipped).
std::vector<std::string> as_nobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  return argv;
}
bool can_run_as_nobody() { return ::geteuid() == 0; }

TEST(Supervision, OnlyBrowsersOfOurProfileAreKilled) {
  log_dir();
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  LauncherPaths paths;
  paths.session_dir = dir.path() / "wa-session";
  const fs::path profile = paths.session_dir / "session-kavorin";
  auto browser = sleeper(profile / "chromium");                     // its argv[0] holds our profile
  auto other_browser = sleeper(dir.path() / "other" / "chromium");  // another profile
  // The folder name alone names every other copy's profile too: a browser of
  // a copy elsewhere, with or without its service, is not ours.
  auto elsewhere = sleeper(dir.path() / "crashed" / "session-kavorin" / "chromium");
  auto longer = sleeper(paths.session_dir / "session-kavorin2" / "chromium");
  auto helper = sleeper(profile / "helper");  // not a browser
  // Our profile's path, but another user's browser.
  std::unique_ptr<Child> strangers;
  if (can_run_as_nobody())
    strangers = std::make_unique<Child>(as_nobody({(profile / "chromium").string(), "61"}),
                                        std::map<std::string, std::string>{});
  ASSERT_TRUE(wait_until([&] { return alive(browser->pid()) && alive(helper->pid()); }, 5s));
  if (strangers) {
    ASSERT_TRUE(wait_until([&] { return program_of(strangers->pid()) == "chromium"; }, 5s));
  }

  EXPECT_EQ(kill_wa_browsers(paths), 1);
  EXPECT_EQ(browser->wait(5s), -SIGKILL);
  for (Child* spared : {other_browser.get(), elsewhere.get(), longer.get(), helper.get()})
    EXPECT_TRUE(spared->running()) << spared->pid();
  if (strangers) {
    EXPECT_TRUE(strangers->running());
  }
  EXPECT_NE(desktop_log().find("WA Chromium terminados: [" + std::to_string(browser->pid()) + "]"),
            std::string::npos)
      << desktop_log();
  EXPECT_EQ(kill_wa_browsers(paths), 0);
}

// A listener on a free port, running `script` (or, empty, an inline program).
std::unique_ptr<Child> listener(int port, const fs::path& script, bool other_user = false) {
  const std::string js =
      "require('net').createServer().listen(" + std::to_string(port) + ",'127.0.0.1')";
  std::vector<std::string> argv = script.empty()
                                      ? std::vector<std::string>{"node", "-e", js}
                                      : std::vector<std::string>{"node", script.string()};
  if (other_user) argv = as_nobody(argv);
  return std::make_unique<Child>(
      argv, std::map<std::string, std::string>{{"PORT", std::to_string(port)}});
}

TEST(Supervision, OnlyOurServiceIsKilledOnItsPort) {
  log_dir();
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  LauncherPaths paths;
  paths.wa_service_dir = dir.path() / "wa-service";
  paths.session_dir = dir.path() / "wa-session";
  fs::create_directories(paths.wa_service_dir);
  std::ofstream(paths.wa_service_dir / "server.js")
      << "require('net').createServer().listen(Number(process.env.PORT), '127.0.0.1')";
  fs::permissions(paths.wa_service_dir, fs::perms::all);
  struct Case {
    const char* what;
    fs::path script;
    bool other_user;
    bool ours;
  };
  const std::vector<Case> cases = {
      {"a leftover of this installation", paths.wa_service_dir / "server.js", false, true},
      {"another program", {}, false, false},
      {"this installation's script, another user's", paths.wa_service_dir / "server.js", true,
       false},
  };
  for (const auto& c : cases) {
    if (c.other_user && !can_run_as_nobody()) continue;
    paths.wa_port = free_port();
    auto process = listener(paths.wa_port, c.script, c.other_user);
    ASSERT_TRUE(wait_until([&] { return port_open(paths.wa_port, 200ms); }, 10s)) << c.what;
    const int pid = *pids_on_port(paths.wa_port).begin();
    EXPECT_EQ(kill_wa_service(paths), c.ours) << c.what;
    if (c.ours) {
      EXPECT_EQ(process->wait(5s), -SIGKILL) << c.what;
      EXPECT_FALSE(port_open(paths.wa_port, 200ms)) << c.what;
    } else {
      EXPECT_TRUE(process->running()) << c.what;
      EXPECT_NE(desktop_log().find("lo ocupa otro programa (PID " + std::to_string(pid) + ")"),
                std::string::npos)
          << c.what << "\n"
          << desktop_log();
    }
  }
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
