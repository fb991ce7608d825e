// The launcher as a user runs it, under the virtual display and the private
// session bus of the test command: window, tray, single instance, clean-up,
// self-test, signals, a failed server and a stranger on either port, and the
// local WhatsApp service it supervises (a fake service: a small Node program
// that records the environment it was given).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

#include "desktop_test_support.h"
#include "launcher.h"
#include "port_probe.h"

namespace kv::desktop::testing {
namespace {

// Stands in for the real service. It writes started.json from the listen callback, so the file's
// existence also means the port is bound. The file lands beside server.js, which is wa_dir(), and
// slice(1) drops the path of node itself, leaving the script as argv's first entry.
const char* FAKE_SERVICE_JS = R"(
const fs = require('fs'), net = require('net'), path = require('path');
const port = Number(process.env.WA_SERVICE_PORT || 8283);
net.createServer((s) => s.end()).listen(port, '127.0.0.1', () => {
  fs.writeFileSync(path.join(__dirname, 'started.json'), JSON.stringify({
    pid: process.pid, token: process.env.KAVORIN_TOKEN || '',
    session_dir: process.env.WA_SESSION_DIR || '', log_path: process.env.WA_LOG_PATH || '',
    cwd: process.cwd(), argv: process.argv.slice(1)}));
});
)";

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphans of the launcher come back to this process, so a child left
    // behind is seen.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The launcher's XDG_RUNTIME_DIR points here, so copies started within one test share a
    // runtime folder while other tests have their own.
    fs::create_directories(root_.path() / "run");
    fs::create_directories(wa_dir());
    port_ = free_port();
    wa_port_ = free_port();
    // The empty KAVORIN_TOKEN removes any inherited value, since Child treats an empty string as a
    // removal. Without a preset, the launcher has to generate a token, and the first test looks
    // for that log line.
    env_ = {{"KAVORIN_DATA_DIR", (root_.path() / "data").string()},
            {"KAVORIN_LOG_DIR", (root_.path() / "logs").string()},
            {"KAVORIN_PASSPHRASE", "dev"},
            {"KAVORIN_WA_SERVICE_DIR", wa_dir().string()},
            {"KAVORIN_PORT", std::to_string(port_)},
            {"KAVORIN_WA_SERVICE_URL", "http://127.0.0.1:" + std::to_string(wa_port_)},
            {"XDG_RUNTIME_DIR", (root_.path() / "run").string()},
            {"KAVORIN_TOKEN", ""}};
  }

  // Collects children that have already exited, without blocking: waitpid gives 0 when the
  // remaining ones still run and -1 when there are none, and both end the loop. The test body's
  // Child objects are gone by now, so what is left are adopted orphans.
  void TearDown() override {
    int st;
    while (waitpid(-1, &st, WNOHANG) > 0) {
    }
  }

  fs::path wa_dir() const { return root_.path() / "wa"; }
  fs::path log_file() const { return root_.path() / "logs" / "kavorin_error.log"; }
  std::string log_text() const { return read_text(log_file()); }
  std::string output() const { return read_text(root_.path() / "launcher.out"); }
  bool log_has(const std::string& s, std::chrono::milliseconds limit = 20s) const {
    return wait_until([&] { return log_text().find(s) != std::string::npos; }, limit);
  }

  // An empty node_modules folder is enough for the launcher to treat the service as installed; the
  // test that leaves it out expects no service at all.
  void install_fake_service() {
    fs::create_directories(wa_dir() / "node_modules");
    std::ofstream(wa_dir() / "server.js") << FAKE_SERVICE_JS;
  }

  // Takes args by value because the launcher's path is inserted as argv[0]. Every copy started in
  // one test is given the same output file, so output() is not tied to one process.
  std::unique_ptr<Child> start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), KAVORIN_LAUNCHER);
    return std::make_unique<Child>(args, env_, root_.path() / "launcher.out");
  }

  // Makes one attempt. A failed connection gives an empty result, which is tested before the
  // status is read. Callers that start early poll this.
  bool server_answers() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(1);
    auto r = c.Get("/api/health");
    return r && r->status == 200;
  }

  std::optional<XWin> wait_window(Display11& x, bool mapped,
                                  std::chrono::milliseconds limit = 30s) {
    std::optional<XWin> w;
    wait_until(
        [&] {
          w = x.find("Kavorin Pro");
          return w && w->mapped == mapped;
        },
        limit);
    return w && w->mapped == mapped ? w : std::nullopt;
  }

  TempDir root_;
  int port_ = 0, wa_port_ = 0;
  std::map<std::string, std::string> env_;
};

// Children of this process still alive, but for `known` ones.
std::vector<int> live_children(std::vector<int> known = {}) {
  // Reaps first, so that a process that has exited but was not yet collected is not reported as
  // alive. This takes the exit status of any child, so call it only after waiting on each Child
  // whose code matters.
  int st;
  while (waitpid(-1, &st, WNOHANG) > 0) {
  }
  std::vector<int> out;
  for (int pid : children_of(getpid()))
    if (std::find(known.begin(), known.end(), pid) == known.end()) out.push_back(pid);
  return out;
}

TEST_F(LauncherTest, WindowTrayHideShowBackupAndExitLeaveNoChildBehind) {
  FakeTrayHost host;
  NotifyRecorder notifications;
  install_fake_service();
  Display11 x;
  auto launcher = start();

  auto window = wait_window(x, true);
  ASSERT_TRUE(window) << log_text();
  EXPECT_EQ(window->width, 1280);
  EXPECT_EQ(window->height, 820);
  EXPECT_TRUE(server_answers());
  EXPECT_TRUE(log_has("Token de sesión generado"));
  EXPECT_TRUE(log_has("Kavorin Pro iniciando"));
  // Let the page render, then keep the picture as an artefact.
  std::this_thread::sleep_for(1500ms);
  const std::string shot = std::string(KAVORIN_ARTEFACT_DIR) + "/launcher_window.png";
  EXPECT_EQ(std::system(("import -window root " + shot).c_str()), 0);

  auto item = host.wait_item(10s);
  ASSERT_TRUE(item) << "the tray never registered";
  EXPECT_EQ(host.menu_labels(*item),
            (std::vector<std::string>{"Mostrar Kavorin", "Backup ahora", "", "Salir"}));
  EXPECT_EQ(host.item_property(*item, "Title"), "Kavorin Pro");
  EXPECT_EQ(host.item_property(*item, "Id"), "kavorin");

  // Closing hides to the tray, the tray's show brings it back, twice.
  for (int round = 0; round < 2; ++round) {
    x.close(window->id);
    ASSERT_TRUE(wait_window(x, false, 10s)) << "round " << round;
    EXPECT_TRUE(launcher->running());
    ASSERT_TRUE(host.click(*item, "Mostrar Kavorin"));
    ASSERT_TRUE(wait_window(x, true, 10s)) << "round " << round;
  }

  // The backup reaches the session's notification daemon, silently.
  ASSERT_TRUE(host.click(*item, "Backup ahora"));
  ASSERT_TRUE(notifications.wait_for("Backup creado", 15s)) << notifications.text();
  const std::string seen = notifications.text();
  EXPECT_NE(seen.find("string \"Kavorin Pro\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("string \"Archivo: kavorin-"), std::string::npos) << seen;
  EXPECT_NE(seen.find("suppress-sound"), std::string::npos) << seen;
  EXPECT_TRUE(wait_until(
      [] {
        return std::system("dunstctl count displayed | grep -qv '^0$'") == 0 ||
               std::system("dunstctl count history | grep -qv '^0$'") == 0;
      },
      5s));

  ASSERT_TRUE(wait_until([&] { return fs::exists(wa_dir() / "started.json"); }, 10s)) << log_text();
  // The generated token is one: the page the window shows carries it, the
  // server takes it, and the WhatsApp service was started with it.
  {
    httplib::Client c("127.0.0.1", port_);
    const auto page = c.Get("/");
    ASSERT_TRUE(page && page->status == 200);
    std::smatch found;
    const std::regex carried(R"re(KAVORIN_TOKEN = "([A-Za-z0-9_-]{43})")re");
    ASSERT_TRUE(std::regex_search(page->body, found, carried)) << page->body.substr(0, 400);
    const std::string token = found[1];
    const auto checked = c.Get("/api/clients", {{"X-Kavorin-Token", token}});
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->status, 200);
    const std::string started = read_text(wa_dir() / "started.json");
    EXPECT_NE(started.find("\"token\":\"" + token + "\""), std::string::npos) << started;
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(host.click(*item, "Salir"));
  const auto code = launcher->wait(15s);
  ASSERT_TRUE(code) << "still running after the tray's exit";
  EXPECT_EQ(*code, 0) << output();
  // The exit arms a 3-second hard end; a loaded machine may add a little.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  const std::vector<int> ours = {notifications.pid()};
  EXPECT_TRUE(wait_until([&] { return live_children(ours).empty(); }, 3s));
  for (int pid : live_children(ours))
    ADD_FAILURE() << "left behind: " << pid << " " << program_of(pid);
  EXPECT_TRUE(log_has("Terminando wa-service (PID", 0ms)) << log_text();
}

TEST_F(LauncherTest, SecondStartBringsTheWindowForwardAndSelftestNeedsNoLock) {
  FakeTrayHost host;
  Display11 x;
  auto first = start();
  auto window = wait_window(x, true);
  ASSERT_TRUE(window) << log_text();
  const unsigned long cover = x.cover();
  // The list runs from bottom to top, so the larger index is nearer the viewer: ours at 3 and the
  // cover at 4 gives false, the reverse gives true. If our window is not listed, its index stays 0
  // and the result is false.
  auto above = [&] {
    const auto wins = x.toplevels();
    size_t ours = 0, theirs = 0;
    for (size_t i = 0; i < wins.size(); ++i) {
      if (wins[i].id == window->id) ours = i;
      if (wins[i].id == cover) theirs = i;
    }
    return ours > theirs;
  };
  // Proves that the cover really hides the window; otherwise the later check could pass without
  // anything having been raised.
  ASSERT_FALSE(above());

  auto second = start();
  const auto code = second->wait(60s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(log_has("Otra instancia ya corriendo — trayendo al frente y saliendo"));
  EXPECT_TRUE(wait_until(above, 5s)) << "the running window was not raised";

  // Hidden to the tray it stays hidden; the second copy still exits 0.
  ASSERT_TRUE(host.wait_item(10s));
  // The wait for the tray item just before matters: closing the window with no tray ends the
  // program instead of hiding it.
  x.close(window->id);
  ASSERT_TRUE(wait_window(x, false, 10s));
  auto third = start();
  // Compares an optional with 0, so a copy still running after the limit gives nullopt and fails
  // like a wrong exit code.
  EXPECT_EQ(third->wait(60s), 0);
  EXPECT_FALSE(x.find("Kavorin Pro")->mapped);

  // The self-test runs beside a live instance: no lock, no window, its file.
  auto selftest = start({"--selftest"});
  EXPECT_EQ(selftest->wait(60s), 0);
  // The file's full text is compared, so an extra line or a different version fails.
  EXPECT_EQ(read_text(root_.path() / "logs" / "selftest.result"), "SELFTEST OK v1.3.0");
  EXPECT_TRUE(first->running());
}

// No FakeTrayHost is created here. With nowhere to hide, the close request has to lead to a normal
// exit with code 0.
TEST_F(LauncherTest, WithoutATrayClosingTheWindowEndsTheProgram) {
  Display11 x;
  auto launcher = start();
  auto window = wait_window(x, true);
  ASSERT_TRUE(window) << log_text();
  x.close(window->id);
  EXPECT_EQ(launcher->wait(30s), 0) << output();
}

TEST_F(LauncherTest, SelftestWritesItsFileWithoutAWindow) {
  Display11 x;
  auto selftest = start({"--selftest"});
  EXPECT_EQ(selftest->wait(60s), 0);
  EXPECT_EQ(read_text(root_.path() / "logs" / "selftest.result"), "SELFTEST OK v1.3.0");
  EXPECT_FALSE(x.find("Kavorin Pro"));
  EXPECT_NE(log_text().find("SELFTEST OK v1.3.0"), std::string::npos);
  EXPECT_EQ(log_text().find("Kavorin Pro iniciando"), std::string::npos);
  EXPECT_EQ(fs::status(log_file()).permissions(), fs::perms(0600));  // owner only
}

TEST_F(LauncherTest, StaleServiceIsReplacedAndTheNewOneGetsThePresetToken) {
  install_fake_service();
  env_["KAVORIN_TOKEN"] = "preset-token-of-this-session";
  // A crashed earlier run of this installation left its service behind.
  Child stale({"node", (wa_dir() / "server.js").string()},
              {{"WA_SERVICE_PORT", std::to_string(wa_port_)}, {"KAVORIN_TOKEN", "old-token"}});
  ASSERT_TRUE(wait_until([&] { return port_open(wa_port_, 200ms); }, 10s));
  ASSERT_TRUE(wait_until([&] { return fs::exists(wa_dir() / "started.json"); }, 10s));
  fs::remove(wa_dir() / "started.json");
  auto launcher = start();
  ASSERT_TRUE(wait_until([&] { return fs::exists(wa_dir() / "started.json"); }, 20s)) << log_text();
  EXPECT_EQ(stale.wait(5s), -SIGKILL);
  const std::string log = log_text();
  EXPECT_NE(log.find("ocupado por un proceso viejo (token distinto). Reiniciando limpio."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Terminando wa-service (PID " + std::to_string(stale.pid()) + ")"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("Iniciando WA Service en puerto " + std::to_string(wa_port_) + " (node: node)"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("Token de sesión generado"), std::string::npos);
  const std::string started = read_text(wa_dir() / "started.json");
  EXPECT_NE(started.find("\"token\":\"preset-token-of-this-session\""), std::string::npos)
      << started;
  EXPECT_NE(started.find("\"session_dir\":\"" + (root_.path() / "data" / "wa-session").string()),
            std::string::npos)
      << started;
  EXPECT_NE(started.find("\"log_path\":\"" + (root_.path() / "data" / "wa.log").string()),
            std::string::npos)
      << started;
  EXPECT_NE(started.find("\"argv\":[\"" + (wa_dir() / "server.js").string() + "\"]"),
            std::string::npos)
      << started;
}

TEST_F(LauncherTest, WithoutNodeModulesNoServiceIsStarted) {
  // Only the script is put in place, without install_fake_service(), so the missing folder is the
  // one reason not to start it.
  std::ofstream(wa_dir() / "server.js") << FAKE_SERVICE_JS;
  auto launcher = start();
  ASSERT_TRUE(log_has("WA Service: node_modules no encontrado — módulo WhatsApp no instalado"));
  // Waiting for the server shows that start-up went on without the service, and gives a wrongly
  // started node time to appear.
  ASSERT_TRUE(wait_until([&] { return server_answers(); }, 30s));
  for (int pid : children_of(launcher->pid())) EXPECT_NE(program_of(pid), "node");
  EXPECT_FALSE(fs::exists(wa_dir() / "started.json"));
}

// The fake service's process, from what it wrote when it started.
int service_pid(const fs::path& started) {
  const std::string text = read_text(started);
  const auto at = text.find("\"pid\":");
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 6);
}

bool alive(int pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

TEST_F(LauncherTest, AServerThatFailsIsToldInSpanishWithoutWaiting) {
  install_fake_service();
  // The data folder cannot be made under a file: the start-up sequence fails.
  std::ofstream(root_.path() / "not-a-folder") << "x";
  const fs::path data = root_.path() / "not-a-folder" / "data";
  env_["KAVORIN_DATA_DIR"] = data.string();
  Display11 x;
  auto launcher = start();
  const std::string said =
      "Kavorin Pro no pudo iniciar su servidor: la carpeta de datos " + data.string() +
      " no se puede usar (una parte de su ruta es un archivo, no una carpeta).";
  // Well before the 40 s the launcher gives a server that is still starting.
  ASSERT_TRUE(log_has(said, 20s)) << log_text();
  EXPECT_NE(log_text().find("El detalle está en el registro " +
                            (root_.path() / "logs" / "kavorin.log").string()),
            std::string::npos)
      << log_text();
  std::optional<XWin> box;
  ASSERT_TRUE(
      wait_until([&] { return (box = x.find("Kavorin Pro - Error")) && box->mapped; }, 20s));
  std::this_thread::sleep_for(500ms);
  const std::string shot = std::string(KAVORIN_ARTEFACT_DIR) + "/launcher_server_failed.png";
  EXPECT_EQ(std::system(("import -window root " + shot).c_str()), 0);
  EXPECT_FALSE(x.find("Kavorin Pro"));
  EXPECT_EQ(log_text().find("TIMEOUT"), std::string::npos);

  x.close(box->id);
  EXPECT_EQ(launcher->wait(20s), EXIT_SERVER_FAILED) << output();
  // The service may not have been started yet when the server failed; once
  // started, it is stopped with the program.
  if (fs::exists(wa_dir() / "started.json")) {
    const int service = service_pid(wa_dir() / "started.json");
    EXPECT_TRUE(wait_until([&] { return !alive(service); }, 5s)) << "the service was left running\n"
                                                                 << log_text();
  }
}

TEST_F(LauncherTest, AnotherProgramOnTheServerPortIsRefusedNotShown) {
  Child stranger({"node", "-e",
                  "require('http').createServer((q, r) => r.end('<h1>Otro programa</h1>'))"
                  ".listen(" +
                      std::to_string(port_) + ", '127.0.0.1')"},
                 {});
  ASSERT_TRUE(wait_until([&] { return port_open(port_, 200ms); }, 10s));
  Display11 x;
  auto launcher = start();
  ASSERT_TRUE(log_has("El puerto " + std::to_string(port_) +
                          " de 127.0.0.1 lo usa otro programa, no esta copia de Kavorin Pro",
                      30s))
      << log_text();
  std::optional<XWin> box;
  ASSERT_TRUE(
      wait_until([&] { return (box = x.find("Kavorin Pro - Error")) && box->mapped; }, 20s));
  EXPECT_FALSE(x.find("Kavorin Pro"));
  x.close(box->id);
  EXPECT_EQ(launcher->wait(20s), EXIT_PORT_TAKEN) << output();
  EXPECT_TRUE(stranger.running());
}

TEST_F(LauncherTest, ASignalEndsTheProgramAsSalirDoes) {
  struct Case {
    int signo;
    bool display;  // with the window loop running, or in the browser fallback
  };
  for (const Case c : {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGTERM, false}}) {
    SCOPED_TRACE(std::string(strsignal(c.signo)) + (c.display ? ", window" : ", no display"));
    fs::remove(wa_dir() / "started.json");
    fs::remove(log_file());
    install_fake_service();
    if (!c.display) {
      env_["DISPLAY"] = "";
      env_["WAYLAND_DISPLAY"] = "";
    }
    Display11 x;
    auto launcher = start();
    ASSERT_TRUE(wait_until([&] { return fs::exists(wa_dir() / "started.json"); }, 20s))
        << log_text();
    ASSERT_TRUE(wait_until([&] { return server_answers(); }, 30s)) << log_text();
    if (c.display) {
      ASSERT_TRUE(wait_window(x, true));
    }
    const int service = service_pid(wa_dir() / "started.json");
    ASSERT_TRUE(service > 0 && alive(service));

    ::kill(launcher->pid(), c.signo);
    EXPECT_EQ(launcher->wait(20s), 0) << output();
    EXPECT_TRUE(wait_until([&] { return !alive(service); }, 5s)) << "the service was left running\n"
                                                                 << log_text();
    EXPECT_FALSE(port_open(wa_port_, 200ms));
    EXPECT_TRUE(log_has("recibida: saliendo como con \"Salir\"", 0ms)) << log_text();
    EXPECT_TRUE(log_has("Terminando wa-service (PID " + std::to_string(service) + ")", 0ms))
        << log_text();
  }
}

TEST_F(LauncherTest, AnotherProgramOnTheServicePortIsLeftAlone) {
  install_fake_service();
  Child stranger({"node", "-e",
                  "require('net').createServer(s => s.end()).listen(" + std::to_string(wa_port_) +
                      ", '127.0.0.1')"},
                 {});
  ASSERT_TRUE(wait_until([&] { return port_open(wa_port_, 200ms); }, 10s));
  FakeTrayHost host;
  Display11 x;
  auto launcher = start();
  ASSERT_TRUE(log_has("WA Service: el puerto " + std::to_string(wa_port_) +
                      " lo ocupa otro programa que no es de esta instalación (PID " +
                      std::to_string(stranger.pid()) + ")"))
      << log_text();
  ASSERT_TRUE(wait_window(x, true)) << log_text();
  EXPECT_FALSE(fs::exists(wa_dir() / "started.json"));
  auto item = host.wait_item(10s);
  ASSERT_TRUE(item);
  // The menu is exported a moment after the item registers. The click's
  // answer may be lost when the program ends first: its exit code tells.
  ASSERT_TRUE(wait_until([&] { return host.menu_labels(*item).size() == 4; }, 10s));
  host.click(*item, "Salir");
  EXPECT_EQ(launcher->wait(15s), 0) << output();
  EXPECT_TRUE(stranger.running());
  EXPECT_EQ(log_text().find("Terminando wa-service"), std::string::npos) << log_text();
}

TEST_F(LauncherTest, WithoutADisplayTheBrowserFallbackStillServes) {
  env_["DISPLAY"] = "";
  env_["WAYLAND_DISPLAY"] = "";
  auto launcher = start();
  ASSERT_TRUE(wait_until([&] { return server_answers(); }, 30s)) << log_text();
  EXPECT_TRUE(
      log_has("Sin ventana: Kavorin Pro sigue en http://127.0.0.1:" + std::to_string(port_)));
  EXPECT_TRUE(launcher->running());
}

}  // namespace
}  // namespace kv::desktop::testing
