// Supervision of the launcher's child processes: the local WhatsApp service
// (replaced when a stale one of this installation holds its port, started
// with the session token, stopped by its port with its browsers) and the web
// view's helper processes. Only this installation's own processes are ended
// (see ownership.h): a stranger on the service's port is reported and left
// alone. Nothing here throws: failures are logged to the desktop log and the
// step is skipped. Thread-safe; starting and the final stop are serialised.
#pragma once

#include <string>

#include "launcher_paths.h"

namespace kv::desktop {

// Replaces a stale listener of ours, then starts "server.js" in the service
// folder with the session token in its KAVORIN_TOKEN; starts nothing when
// another program holds the port, or after stop_wa_service.
void run_wa_service(const LauncherPaths& paths, const std::string& token);

// Kills our listeners on the service port and our profile's browsers; true
// when a listener was killed.
bool kill_wa_service(const LauncherPaths& paths);

// The final stop, when the program ends: waits for a start in progress,
// then kill_wa_service; no service is started afterwards.
void stop_wa_service(const LauncherPaths& paths);

// Kills the browsers of our WhatsApp profile; how many.
int kill_wa_browsers(const LauncherPaths& paths);

// Kills the web view processes descending from this process.
void kill_webview_children();

}  // namespace kv::desktop
