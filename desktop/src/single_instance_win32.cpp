#include "single_instance.h"

// Implementation notes.
// The named mutex "KavorinProMutex" is created, not owned, and its handle
// kept until the process ends. A later copy finds the running window by
// walking the visible top-level windows for the exact title "Kavorin Pro";
// a window hidden to the tray is skipped, so it stays hidden.

#ifdef _WIN32

#include <windows.h>

#include "core/version.h"
#include "desktop_log.h"
#include "win32_util.h"

namespace kv::desktop {

namespace {

class MutexLock final : public InstanceLock {
 public:
  explicit MutexLock(HANDLE h) : handle_(h) {}
  // The handle is never released explicitly: it goes with the process.

 private:
  HANDLE handle_;
};

}  // namespace

std::unique_ptr<InstanceLock> acquire_single_instance_lock(ActivateRequest) {
  HANDLE h = CreateMutexW(nullptr, FALSE, L"KavorinProMutex");
  const DWORD err = GetLastError();
  if (h && err == ERROR_ALREADY_EXISTS) return nullptr;
  if (!h) log_msg("single_instance mutex error: {}", err);
  return std::make_unique<MutexLock>(h);
}

bool bring_existing_to_front() {
  struct Search {
    HWND found = nullptr;
  } search;
  const BOOL walked = EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        if (!IsWindowVisible(w)) return TRUE;
        wchar_t title[256];
        const int n = GetWindowTextW(w, title, 256);
        if (n <= 0) return TRUE;
        if (win32::narrow(std::wstring(title, n)) == APP_TITLE) {
          reinterpret_cast<Search*>(p)->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (!walked && !search.found && GetLastError() != 0) {
    log_msg("bring_existing_to_front error: {}", GetLastError());
    return false;
  }
  if (!search.found) return false;
  ShowWindow(search.found, SW_RESTORE);
  SetForegroundWindow(search.found);
  return true;
}

}  // namespace kv::desktop

#endif
