// The ends of the program that come from outside rather than from the tray's
// "Salir": SIGTERM and SIGINT (a logout, `kill`, a service manager, Ctrl-C)
// on Linux; on Windows the end of the session (WM_ENDSESSION) and the close,
// Ctrl-C, logoff and shutdown events of a console. Each is answered as
// "Salir": the children are stopped, then the program ends.
//
// Linux: the signal handler only writes a byte to a pipe (async-signal-safe);
// a thread of this module reads it and calls `request_exit` there. Windows: a
// hidden top-level window on a thread of its own receives the session's end,
// and the console's handler runs on a thread the system makes. When the
// system ends the process as soon as the handler returns (session end,
// console close, logoff, shutdown), `stop_children_now` is called and
// awaited first. Both callbacks run off the main thread, at most once each.
#pragma once

#include <functional>

namespace kv::desktop {

struct ExitHandlers {
  // Asks the program to end as "Salir" does; may return before it has.
  std::function<void()> request_exit;
  // Stops the child processes and returns when they are stopped.
  std::function<void()> stop_children_now;
};

// Installs the handlers for the life of the process; false (logged) when
// they could not be installed. Called once, before the children start.
bool watch_exit_signals(ExitHandlers handlers);

}  // namespace kv::desktop
