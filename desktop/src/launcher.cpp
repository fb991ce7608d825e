#include "launcher.h"

// Implementation notes.
// The state the window's events, the tray's callbacks and the activation
// requests of later copies share is a few atomics: each is written by one
// action at a time. The server runs in this process on its own thread, the
// same ApiServer the standalone server runs; after the window loop it is
// stopped and given a few seconds to end, and the process ends without
// waiting longer. An exit from the tray also arms a 3-second timer that ends
// the process whatever the clean-up is doing.
//
// The main thread waits for the server thread's word (listening, or failed
// with its reason), not for the port: something else may answer on the port
// while our server is still starting, and a failed server never will. The
// page is shown only after the port answered as this program. A failure is
// told to the user in a message box; the children are stopped meanwhile.
//
// An end from outside (SIGTERM, SIGINT, the session's end) is "Salir": with
// the window loop running it asks the same exit as the tray; before the
// loop, in the browser fallback or during a failure's message, there is no
// loop to end, so the children are stopped and the process ends there.
// Stopping the children runs once, whoever asks first; later askers wait
// for it.

#include <sys/stat.h>
#include <fcntl.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <typeinfo>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/ranges.h>

#include "backup/auto_backup.h"
#include "core/paths.h"
#include "core/version.h"
#include "crypto/field_cipher.h"
#include "desktop_log.h"
#include "exit_signals.h"
#include "http/app.h"
#include "http/auth.h"
#include "jobs/api_server.h"
#include "jobs/process.h"
#include "jobs/wiring.h"
#include "launcher_paths.h"
#include "notify.h"
#include "port_probe.h"
#include "server_identity.h"
#include "single_instance.h"
#include "store/schema.h"
#include "supervision.h"
#include "tray.h"
#include "window.h"

namespace kv::desktop {

namespace fs = std::filesystem;

namespace {

constexpr int WINDOW_WIDTH = 1280, WINDOW_HEIGHT = 820;
constexpr int WINDOW_MIN_WIDTH = 960, WINDOW_MIN_HEIGHT = 620;
constexpr int SERVER_WAIT_SECONDS = 40;
constexpr auto HARD_EXIT_AFTER = std::chrono::seconds(3);
// Longer than HARD_EXIT_AFTER: on an exit from the tray the 3-second timer cuts this wait short,
// so the full 5 seconds apply only when the window closes by another way.
constexpr auto SERVER_STOP_GRACE = std::chrono::seconds(5);

// The pointers do not own: launcher_main holds the objects. window is null before creation and
// again after the loop, tray is null when no icon could be made, so readers must test both.
struct State {
  std::atomic<Window*> window{nullptr};
  std::atomic<Tray*> tray{nullptr};
  std::atomic<bool> exiting{false};
  std::atomic<bool> hidden{false};
};

// The paths and the state live as long as the process: the threads that
// read them are never joined on every way out.
const LauncherPaths& paths() {
  static const LauncherPaths p = launcher_paths();
  return p;
}

State& state() {
  static State s;
  return s;
}

// What the server thread tells the main thread about its start.
class ServerStart {
 public:
  enum class Kind { Starting, Listening, Failed, PortInUse };

  void set(Kind kind, std::string error = {}) {
    {
      std::lock_guard lock(mutex_);
      if (kind_ != Kind::Starting) return;
      kind_ = kind;
      error_ = std::move(error);
    }
    changed_.notify_all();
  }
  // The outcome once known, Starting when the time ran out first.
  Kind wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return kind_ != Kind::Starting; });
    return kind_;
  }
  std::string error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Kind kind_ = Kind::Starting;  // guarded by mutex_
  std::string error_;           // guarded by mutex_
};

bool has_arg(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == flag) return true;
  return false;
}

// A windowed program may start without standard streams: writes to them
// must never fail.
void bind_missing_std_streams() {
#ifndef _WIN32
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st {};
    if (fstat(fd, &st) == 0) continue;
    const int null_fd = ::open("/dev/null", O_WRONLY);
    // open returns the lowest free descriptor. With only stdout closed it returns 1 itself, and
    // closing it would undo the repair; with stdin closed too it returns 0, which is copied to 1
    // and closed.
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
#else
  if (_fileno(stdout) < 0) std::freopen("NUL", "w", stdout);
  if (_fileno(stderr) < 0) std::freopen("NUL", "w", stderr);
#endif
}

// The session token: KAVORIN_TOKEN as the program was started with it, else
// a new one. Read once, before any thread starts; the server, the web view
// (through the start page) and the WhatsApp service are handed it.
std::string session_token() {
  if (auto preset = http::session_token_from_environment()) return *preset;
  log_msg("Token de sesión generado");
  return http::new_session_token();
}

// Takes the dynamic type through the reference, so a derived exception is named as itself; the
// spelling depends on the compiler.
std::string type_of(const std::exception& e) { return typeid(e).name(); }

void run_server(jobs::ApiServer& server, const LauncherPaths& paths, const std::string& token,
                ServerStart& start) {
  log_msg("Iniciando servidor en puerto {}", paths.port);
  try {
    jobs::ApiServerOptions options;
    options.port = paths.port;
    options.token = token;
    options.log_path = paths.log_dir / "kavorin.log";
    const auto outcome =
        server.run(options, [&](int, const fs::path&) { start.set(ServerStart::Kind::Listening); });
    if (outcome.kind != jobs::ApiServerOutcome::Kind::Stopped)
      log_msg("ERROR en servidor: {}\n(ver {})", outcome.error, outcome.log_path.string());
    if (outcome.kind == jobs::ApiServerOutcome::Kind::PortInUse)
      start.set(ServerStart::Kind::PortInUse, outcome.error);
    else if (outcome.kind != jobs::ApiServerOutcome::Kind::Stopped)
      start.set(ServerStart::Kind::Failed, outcome.error);
  } catch (const std::exception& e) {
    log_msg("ERROR en servidor: {}\n{}", e.what(), type_of(e));
    start.set(ServerStart::Kind::Failed, e.what());
  }
}

// Stops the web view's helpers and the WhatsApp service with its browsers,
// once; a second caller waits for the first.
void stop_children() {
  static std::once_flag once;
  std::call_once(once, [] {
    kill_webview_children();
    stop_wa_service(paths());
  });
}

// The tray's "Salir": ends the window loop, whose clean-up follows, and ends
// the process 3 s later whatever that clean-up is doing.
void exit_app() {
  if (state().exiting.exchange(true)) return;
  if (Window* w = state().window.load()) w->destroy();
  std::thread([] {
    std::this_thread::sleep_for(HARD_EXIT_AFTER);
    std::_Exit(EXIT_OK);
  }).detach();
}

// An end from outside, answered as "Salir".
void exit_on_request() {
  if (state().window.load() && !state().exiting) {
    exit_app();
    return;
  }
  stop_children();
  std::_Exit(EXIT_OK);
}

// Tells the user why the program cannot go on, stops the children while the
// message is up, and ends the process.
[[noreturn]] void refuse_start(const std::string& message, int code, bool gui) {
  log_msg("ERROR: {}", message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::thread stopping(stop_children);
  if (gui) show_error_box("Kavorin Pro - Error", message);
  stopping.join();
  std::_Exit(code);
}

std::string logs_named(const LauncherPaths& paths) {
  return fmt::format("El detalle está en el registro {} (y el del programa en {}).",
                     (paths.log_dir / "kavorin.log").string(),
                     (paths.log_dir / ERROR_LOG_NAME).string());
}

std::string server_failed_message(const LauncherPaths& paths, const std::string& error) {
  const std::string folder = data_folder_problem(paths.data_dir);
  return fmt::format("Kavorin Pro no pudo iniciar su servidor{}.\n\n{}{}\n\n{}",
                     folder.empty() ? "" : ": " + folder,
                     error.empty() ? "" : "Detalle técnico: ", error, logs_named(paths));
}

std::string port_taken_message(const LauncherPaths& paths, const std::string& reason) {
  return fmt::format(
      "El puerto {} de 127.0.0.1 lo usa otro programa, no esta copia de Kavorin Pro ({}). "
      "Cerrá ese programa y volvé a abrir Kavorin Pro.\n\n{}",
      paths.port, reason, logs_named(paths));
}

// Never returning also keeps launcher_main's frame alive, and with it the ApiServer that the
// detached thread uses by reference.
[[noreturn]] void browser_fallback(const LauncherPaths& paths) {
  const std::string url = paths.ui_url();
  const bool opened = open_in_browser(url);
  log_msg("Sin ventana: Kavorin Pro sigue en {}{}", url,
          opened ? " (abierto en el navegador)" : "");
  std::printf("Kavorin Pro: sin ventana disponible; la aplicación sigue en %s%s\n", url.c_str(),
              opened ? " (abierta en el navegador)" : " (abrila en el navegador)");
  // The loop below never ends, so text left in a buffered stdout, such as a pipe, would not
  // appear.
  std::fflush(stdout);
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

std::string check_critical_components(const fs::path& frontend_dir, const fs::path& backend_dir) {
  std::vector<std::string> missing;
  // With an error code the file tests do not throw: a path that cannot be examined counts as
  // missing, and the message lists all the gaps together.
  std::error_code ec;
  if (!fs::is_regular_file(frontend_dir / "index.html", ec))
    missing.push_back(fmt::format("la interfaz ({})", (frontend_dir / "index.html").string()));
  if (!fs::is_regular_file(backend_dir / "migrations.ini", ec))
    missing.push_back(fmt::format("la configuración de la base de datos ({})",
                                  (backend_dir / "migrations.ini").string()));
  if (!fs::is_directory(backend_dir / "migrations", ec))
    missing.push_back(fmt::format("las migraciones de la base de datos ({})",
                                  (backend_dir / "migrations").string()));
  if (missing.empty()) return "";
  return fmt::format(
      "Faltan componentes de Kavorin Pro: {}. Ejecutá de nuevo el instalador para reconstruir "
      "el entorno.",
      fmt::join(missing, ", "));
}

// Each failed step throws, so the first failure decides the text and the exit code. The result
// file is written in both cases, replacing an earlier one; failing to write it does not change the
// code.
int run_selftest(const fs::path& log_dir) {
  std::string result;
  int code = EXIT_OK;
  try {
    http::App app;
    register_feature_routes(app.router());
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    store::create_tables(db);
    for (const auto& table : store::record_tables())
      if (!db.tableExists(table)) throw std::runtime_error("falta la tabla " + table);
    const std::string probe = "selftest";
    if (crypto::decrypt(crypto::encrypt(probe, probe), probe) != probe)
      throw std::runtime_error("el cifrado de campos no devuelve el texto");
    result = fmt::format("SELFTEST OK v{}", APP_VERSION);
  } catch (const std::exception& e) {
    result = fmt::format("SELFTEST FAIL: {}\n{}", e.what(), type_of(e));
    code = EXIT_SELFTEST_FAILED;
  }
  std::ofstream(log_dir / SELFTEST_FILE, std::ios::binary | std::ios::trunc) << result;
  log_msg(result);
  return code;
}

std::string data_folder_problem(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (!ec && !fs::is_directory(data_dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (!ec) {
    // It takes files when one can be made and removed there.
    const fs::path probe = data_dir / ".kavorin-probe";
    const bool wrote =
        static_cast<bool>(std::ofstream(probe, std::ios::binary | std::ios::trunc) << "x");
    fs::remove(probe, ec);
    if (wrote && !ec) return "";
    if (!ec) ec = std::make_error_code(std::errc::permission_denied);
  }
  const auto cond = ec.default_error_condition();
  std::string why;
  if (cond == std::errc::not_a_directory || cond == std::errc::file_exists)
    why = "una parte de su ruta es un archivo, no una carpeta";
  else if (cond == std::errc::permission_denied || cond == std::errc::operation_not_permitted)
    why = "no hay permiso para escribir en ella";
  else if (cond == std::errc::read_only_file_system)
    why = "está en un disco de solo lectura";
  else if (cond == std::errc::no_space_on_device)
    why = "no queda espacio en el disco";
  else
    why = "el sistema informa \"" + ec.message() + "\"";
  return fmt::format("la carpeta de datos {} no se puede usar ({})", data_dir.string(), why);
}

int launcher_main(int argc, char** argv) {
  // Preparation.
  const LauncherPaths& paths = kv::desktop::paths();
  setup_desktop_log(paths.log_dir);
  bind_missing_std_streams();
  set_env(WEBVIEW_ARGS_ENV, WEBVIEW_ARGS);
  std::error_code ec;
  if (paths.backend_dir != paths.exe_dir) fs::current_path(paths.backend_dir, ec);
  fs::create_directories(paths.data_dir, ec);
  const std::string token = session_token();
  // Built before anything reaches the backend, torn down when the launcher
  // returns (after the server's thread has finished).
  jobs::Process process;

  // Start-up.
  if (has_arg(argc, argv, "--selftest")) return run_selftest(paths.log_dir);
  log_msg("Kavorin Pro iniciando");

  State& state = kv::desktop::state();
  auto lock = acquire_single_instance_lock([] {
    Window* w = kv::desktop::state().window.load();
    return w && !kv::desktop::state().hidden && w->present_if_visible();
  });
  if (!lock) {
    log_msg("Otra instancia ya corriendo — trayendo al frente y saliendo");
    bring_existing_to_front();
    return EXIT_OK;
  }
  watch_exit_signals({exit_on_request, stop_children});

  std::string gui_error;
  const bool gui = init_window_system(argc, argv, gui_error);
  if (const std::string missing = check_critical_components(frontend_dir(), paths.backend_dir);
      !missing.empty()) {
    log_msg("ERROR: {}", missing);
    std::fprintf(stderr, "%s\n", missing.c_str());
    if (gui) show_error_box("Kavorin Pro - Error", missing);
    return EXIT_COMPONENTS_MISSING;
  }

  install_native_notifier(process.messaging());
  std::thread([&paths, token] { run_wa_service(paths, token); }).detach();
  jobs::ApiServer server;
  static ServerStart start;
  std::promise<void> server_done;
  auto server_finished = server_done.get_future();
  std::thread([&server, &paths, token, done = std::move(server_done)]() mutable {
    run_server(server, paths, token, start);
    done.set_value();
  }).detach();

  // The page is shown only once the port answers as this program.
  switch (start.wait(std::chrono::seconds(SERVER_WAIT_SECONDS))) {
    case ServerStart::Kind::Failed:
      refuse_start(server_failed_message(paths, start.error()), EXIT_SERVER_FAILED, gui);
    case ServerStart::Kind::PortInUse:
      refuse_start(port_taken_message(paths, "este programa no pudo escuchar en él"),
                   EXIT_PORT_TAKEN, gui);
    case ServerStart::Kind::Starting:
      log_msg("TIMEOUT: servidor no levantó en 40s");
      break;
    case ServerStart::Kind::Listening:
      break;
  }
  if (port_open(paths.port)) {
    if (const auto foreign = foreign_server(paths.port, token))
      refuse_start(port_taken_message(paths, *foreign), EXIT_PORT_TAKEN, gui);
  }

  if (!gui) {
    log_msg("no se pudo crear la ventana: {}", gui_error);
    browser_fallback(paths);
  }

  TrayCallbacks callbacks;
  callbacks.show = [] {
    State& state = kv::desktop::state();
    Window* w = state.window.load();
    if (!w || !state.hidden) return;
    try {
      w->show();
      state.hidden = false;
    } catch (const std::exception& e) {
      log_msg("show_window error: {}", e.what());
    }
  };
  callbacks.backup = []() -> std::optional<std::string> {
    try {
      if (auto copy = backup::make_backup(db_path())) return copy->filename().string();
    } catch (const std::exception& e) {
      log_msg("backup_from_tray error: {}", e.what());
    }
    return std::nullopt;
  };
  callbacks.exit = exit_app;
  std::unique_ptr<Tray> tray;
  try {
    tray = start_tray(callbacks);
  } catch (const std::exception& e) {
    log_msg("tray no disponible: {}", e.what());
  }
  state.tray = tray.get();

  std::string window_error;
  auto window = create_window(
      {APP_TITLE, paths.ui_url(), WINDOW_WIDTH, WINDOW_HEIGHT, WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT},
      window_error);
  if (!window) {
    log_msg("no se pudo crear la ventana: {}", window_error);
    if (tray) tray->stop();
    browser_fallback(paths);
  }
  window->set_closing_handler([] {
    State& state = kv::desktop::state();
    Window* w = state.window.load();
    if (state.exiting || !state.tray.load() || !w) return true;
    if (!w->hide()) return true;
    state.hidden = true;
    return false;
  });
  state.window = window.get();
  const bool ran = window->run(window_error);
  state.window = nullptr;
  if (!ran) {
    log_msg("no se pudo iniciar la ventana: {}", window_error);
    if (tray) tray->stop();
    browser_fallback(paths);
  }

  // Clean-up after the window loop.
  try {
    if (tray) tray->stop();
  } catch (const std::exception&) {
    // The icon goes with the process anyway.
  }
  state.tray = nullptr;
  stop_children();

  server.stop();
  if (server_finished.wait_for(SERVER_STOP_GRACE) != std::future_status::ready) std::_Exit(EXIT_OK);
  return EXIT_OK;
}

}  // namespace kv::desktop
