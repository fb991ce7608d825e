/*
 * Starts the Node service and clears away old service processes, browsers and web view helpers.
 * Starting cleans up first and launches last; stopping ends the port's listeners, waits for the
 * port to close, then ends the browsers. Processes are found afresh on every call, by port,
 * command line or parentage, so leftovers of an earlier launcher run are found too.
 */
#include "supervision.h"

#include <atomic>
#include <chrono>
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

// The last launched service; stopping goes by the port, never by this.
std::atomic<int> g_wa_pid{0};

}  // namespace

void run_wa_service(const LauncherPaths& paths) {
  try {
    if (port_open(paths.wa_port)) {
      log_msg("WA Service: puerto {} ocupado por un proceso viejo (token distinto). Reiniciando limpio.",
              paths.wa_port);
      kill_wa_service(paths);
    } else {
      // The other branch needs no such call, since kill_wa_service finishes with the same browser
      // sweep.
      kill_wa_browsers(paths);
    }
    std::error_code ec;
    const fs::path server_js = paths.wa_service_dir / "server.js";
    // The cleanup above has already run, so old processes are ended even when the service is not
    // installed.
    if (!fs::exists(server_js, ec) || !fs::is_directory(paths.wa_service_dir / "node_modules", ec)) {
      log_msg("WA Service: node_modules no encontrado — módulo WhatsApp no instalado");
      return;
    }
    const fs::path node = node_runtime(paths.exe_dir);
    log_msg("Iniciando WA Service en puerto {} (node: {})", paths.wa_port, node.string());
    ChildSpec child;
    child.program = node;
    child.args = {server_js.string()};
    child.cwd = paths.wa_service_dir;
    child.env_overrides = {{"WA_SESSION_DIR", paths.session_dir.string()},
                          {"WA_LOG_PATH", paths.wa_log.string()}};
    // The service listens on its fixed port; only a launcher moved to another
    // port (a test beside a live copy) tells it.
    if (paths.wa_port != WA_PORT) child.env_overrides["WA_SERVICE_PORT"] = std::to_string(paths.wa_port);
    g_wa_pid = launch_child(child);
  } catch (const std::exception& e) {
    log_msg("WA Service no pudo iniciar: {}", e.what());
  }
}

bool kill_wa_service(const LauncherPaths& paths) {
  bool killed = false;
  try {
    for (int pid : pids_on_port(paths.wa_port)) {
      log_msg("Terminando wa-service (PID {})", pid);
      taskkill_tree(pid);
      killed = true;
    }
    // The loop leaves at the first probe that finds the port closed; its sleeps add up to 6
    // seconds at most (24 times 250 ms), plus the probes' own time.
    if (killed) {
      // Also gives the dying browser time to release the profile's lock.
      for (int probe = 0; probe < 24 && port_open(paths.wa_port, std::chrono::milliseconds(250));
           ++probe)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  } catch (const std::exception& e) {
    log_msg("kill_wa_service error: {}", e.what());
  }
  // Outside the try block, so the browsers are swept even when the port step threw.
  kill_wa_browsers(paths);
  return killed;
}

int kill_wa_browsers(const LauncherPaths& paths) {
  try {
    const auto pids = profile_browser_pids(wa_profile_markers(paths.session_dir.string()));
    for (int pid : pids) taskkill_tree(pid);
    if (!pids.empty()) log_msg("WA Chromium terminados: [{}]", fmt::join(pids, ", "));
    // Counts the processes found; a taskkill that fails shows only in the log.
    return static_cast<int>(pids.size());
  } catch (const std::exception& e) {
    log_msg("_kill_wa_browsers fallo: {}", e.what());
    return 0;
  }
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
