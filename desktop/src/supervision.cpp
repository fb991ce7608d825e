#include "supervision.h"

// Implementation notes.
// Whose process is it: a listener on the service port is ours when it runs
// as our user and runs this installation's "server.js" (a leftover of an
// earlier run of this copy), or is the very service this launcher started;
// a browser is ours when it names this installation's profile folder by its
// full path or descends from the service we started. Anything else on the
// port is a stranger: it is named in the log and left running, and no
// service is started beside it (it could not listen, and the server would
// hand our token to the stranger). A start and the final stop hold one
// mutex, so that a stop during a start does not miss the child launched
// just after it.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/ranges.h>

#include "desktop_log.h"
#include "port_probe.h"
#include "processes.h"
#include "tool_output.h"

namespace kv::desktop {

namespace fs = std::filesystem;

namespace {

std::mutex g_service_mutex;
StartedProcess g_started;  // guarded by g_service_mutex: the last launched service
bool g_stopped = false;    // guarded by g_service_mutex: the program is ending

fs::path server_script(const LauncherPaths& paths) {
  std::error_code ec;
  const fs::path script = paths.wa_service_dir / "server.js";
  const fs::path absolute = fs::absolute(script, ec);
  return ec ? script : absolute;
}

std::string profile_folder(const LauncherPaths& paths) {
  return wa_profile_markers(paths.session_dir.string()).back();
}

struct Listeners {
  std::vector<int> own;
  std::vector<int> foreign;  // strangers, and listeners that cannot be read
};

bool is_started(int pid, const StartedProcess& started) {
  const auto facts = process_facts(pid);
  return facts && facts->same_user && started.is(*facts);
}

Listeners listeners_on_port(const LauncherPaths& paths, const StartedProcess& started) {
  Listeners out;
  const fs::path script = server_script(paths);
  for (int pid : pids_on_port(paths.wa_port)) {
    const auto facts = process_facts(pid);
    const bool own =
        facts && facts->same_user && (started.is(*facts) || runs_script(*facts, script));
    (own ? out.own : out.foreign).push_back(pid);
  }
  return out;
}

void report_port_taken(const LauncherPaths& paths, const std::vector<int>& foreign) {
  log_msg(
      "WA Service: el puerto {} lo ocupa otro programa que no es de esta instalación ({}); se "
      "lo deja corriendo y el servicio de WhatsApp no se inicia",
      paths.wa_port,
      foreign.empty() ? std::string("proceso de otro usuario o no identificado")
                      : fmt::format("PID {}", fmt::join(foreign, ", ")));
}

int kill_browsers(const LauncherPaths& paths, const StartedProcess& started) {
  try {
    const auto pids = profile_browser_pids(profile_folder(paths), started);
    for (int pid : pids) taskkill_tree(pid);
    if (!pids.empty()) log_msg("WA Chromium terminados: [{}]", fmt::join(pids, ", "));
    return static_cast<int>(pids.size());
  } catch (const std::exception& e) {
    log_msg("_kill_wa_browsers fallo: {}", e.what());
    return 0;
  }
}

bool kill_service(const LauncherPaths& paths, const StartedProcess& started) {
  bool killed = false;
  try {
    Listeners found = listeners_on_port(paths, started);
    // The service we started, also before it listens.
    if (started.pid != 0 &&
        std::find(found.own.begin(), found.own.end(), started.pid) == found.own.end() &&
        is_started(started.pid, started))
      found.own.push_back(started.pid);
    for (int pid : found.own) {
      log_msg("Terminando wa-service (PID {})", pid);
      taskkill_tree(pid);
      killed = true;
    }
    if (!found.foreign.empty())
      log_msg("WA Service: el puerto {} lo ocupa otro programa (PID {}); no se lo termina",
              paths.wa_port, fmt::join(found.foreign, ", "));
    if (killed && found.foreign.empty()) {
      // Also gives the dying browser time to release the profile's lock.
      for (int probe = 0; probe < 24 && port_open(paths.wa_port, std::chrono::milliseconds(250));
           ++probe)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  } catch (const std::exception& e) {
    log_msg("kill_wa_service error: {}", e.what());
  }
  kill_browsers(paths, started);
  return killed;
}

}  // namespace

void run_wa_service(const LauncherPaths& paths, const std::string& token) {
  std::lock_guard lock(g_service_mutex);
  if (g_stopped) return;
  try {
    if (port_open(paths.wa_port)) {
      const Listeners found = listeners_on_port(paths, g_started);
      if (!found.own.empty()) {
        log_msg(
            "WA Service: puerto {} ocupado por un proceso viejo (token distinto). Reiniciando "
            "limpio.",
            paths.wa_port);
        kill_service(paths, g_started);
      }
      if (!found.foreign.empty() || (found.own.empty() && port_open(paths.wa_port))) {
        report_port_taken(paths, found.foreign);
        kill_browsers(paths, g_started);
        return;
      }
    } else {
      kill_browsers(paths, g_started);
    }
    std::error_code ec;
    const fs::path server_js = server_script(paths);
    if (!fs::exists(server_js, ec) ||
        !fs::is_directory(paths.wa_service_dir / "node_modules", ec)) {
      log_msg("WA Service: node_modules no encontrado — módulo WhatsApp no instalado");
      return;
    }
    const fs::path node = node_runtime(paths.exe_dir);
    log_msg("Iniciando WA Service en puerto {} (node: {})", paths.wa_port, node.string());
    ChildSpec child;
    child.program = node;
    child.args = {server_js.string()};
    child.cwd = paths.wa_service_dir;
    child.env_overrides = {{"KAVORIN_TOKEN", token},
                           {"WA_SESSION_DIR", paths.session_dir.string()},
                           {"WA_LOG_PATH", paths.wa_log.string()}};
    // The service listens on its fixed port; only a launcher moved to another
    // port (a test beside a live copy) tells it.
    if (paths.wa_port != WA_PORT)
      child.env_overrides["WA_SERVICE_PORT"] = std::to_string(paths.wa_port);
    StartedProcess started;
    started.pid = launch_child(child);
    if (const auto facts = process_facts(started.pid)) started.start_time = facts->start_time;
    g_started = started;
  } catch (const std::exception& e) {
    log_msg("WA Service no pudo iniciar: {}", e.what());
  }
}

bool kill_wa_service(const LauncherPaths& paths) {
  StartedProcess started;
  {
    std::lock_guard lock(g_service_mutex);
    started = g_started;
  }
  return kill_service(paths, started);
}

void stop_wa_service(const LauncherPaths& paths) {
  std::lock_guard lock(g_service_mutex);
  g_stopped = true;
  kill_service(paths, g_started);
}

int kill_wa_browsers(const LauncherPaths& paths) {
  StartedProcess started;
  {
    std::lock_guard lock(g_service_mutex);
    started = g_started;
  }
  return kill_browsers(paths, started);
}

void kill_webview_children() {
  try {
    // The whole set is worked out before the first kill, so ending a parent cannot hide its
    // children. The pairs cover msedgewebview2.exe processes only, so a chain that passes through
    // another program is not followed.
    const auto children = descendants_through(webview_process_pairs(), current_pid());
    for (int pid : children) kill_process(pid);
    log_msg("WebView2 children terminados: {}", children.size());
  } catch (const std::exception& e) {
    log_msg("_kill_webview_children fallo: {}", e.what());
  }
}

}  // namespace kv::desktop
