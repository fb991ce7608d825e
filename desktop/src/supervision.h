// Supervision of the launcher's child processes: the local WhatsApp service
// (replaced when a stale one holds its port, started with the session token,
// stopped by its port with its browsers) and the web view's helper
// processes. Nothing here throws: failures are logged to the desktop log and
// the step is skipped.
#pragma once

#include "launcher_paths.h"

namespace kv::desktop {

// Replaces a stale listener, then starts "server.js" in the service folder.
void run_wa_service(const LauncherPaths& paths);

// Kills every listener on the service port and the profile's browsers; true
// when a listener was killed.
bool kill_wa_service(const LauncherPaths& paths);

// Kills the browsers of the WhatsApp profile; how many.
int kill_wa_browsers(const LauncherPaths& paths);

// Kills the web view processes descending from this process.
void kill_webview_children();

}  // namespace kv::desktop
