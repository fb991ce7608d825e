#include "exit_signals.h"

// Implementation notes.
// WM_QUERYENDSESSION and WM_ENDSESSION reach every top-level window, hidden
// ones too, but not message-only windows: the listener is a hidden top-level
// window of its own, so the session's end is seen in every phase (before
// the main window exists, in the browser fallback, with the window hidden
// to the tray). After WM_ENDSESSION (TRUE) returns, the session may end the
// process at any moment, so the children are stopped before it returns. The
// console's close, logoff and shutdown events end the process when the
// handler returns, likewise; Ctrl-C and Ctrl-Break only ask.

#ifdef _WIN32

#include <windows.h>

#include <thread>

#include "desktop_log.h"

namespace kv::desktop {

namespace {

ExitHandlers g_handlers;  // set once, before the listeners start

void ending(bool process_ends_on_return) {
  if (g_handlers.request_exit) g_handlers.request_exit();
  if (process_ends_on_return && g_handlers.stop_children_now) g_handlers.stop_children_now();
}

LRESULT CALLBACK session_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wp) {
        log_msg("Fin de la sesión de Windows: saliendo como con \"Salir\"");
        ending(true);
      }
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

BOOL WINAPI console_handler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      log_msg("Ctrl-C en la consola: saliendo como con \"Salir\"");
      ending(false);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      log_msg("Cierre de la consola o de la sesión: saliendo como con \"Salir\"");
      ending(true);
      return TRUE;
  }
  return FALSE;
}

void run_session_listener() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = session_proc;
  wc.hInstance = instance;
  wc.lpszClassName = L"KavorinProSessionEnd";
  RegisterClassW(&wc);
  // Top-level and never shown: no title, so no "Kavorin Pro" window to find.
  HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0,
                              nullptr, nullptr, instance, nullptr);
  if (!hwnd) {
    log_msg("no se pudo vigilar el fin de la sesión: error {}", GetLastError());
    return;
  }
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

bool watch_exit_signals(ExitHandlers handlers) {
  g_handlers = std::move(handlers);
  std::thread(run_session_listener).detach();
  if (!SetConsoleCtrlHandler(console_handler, TRUE)) {
    log_msg("no se pudo vigilar la consola: error {}", GetLastError());
    return false;
  }
  return true;
}

}  // namespace kv::desktop

#endif
