#include "tray.h"

// Implementation notes.
// The icon lives on a thread of its own with a hidden message window: the
// Shell sends the icon's mouse events there. A left click runs "Mostrar
// Kavorin" (the default item), a right click opens the menu. The balloons of
// the notifications go out through the same icon (NIF_INFO); a click on one
// opens its link. The image is drawn with GDI into a 32-bit DIB, the
// letter's box measured with the font's own extents.

#ifdef _WIN32

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/logging.h"
#include "core/version.h"
#include "tray_balloon_win32.h"
#include "tray_icon.h"
#include "win32_util.h"

namespace kv::desktop {

namespace {

// MSG_ICON comes from the Shell; the other two are posted by balloon() and stop().
constexpr UINT MSG_ICON = WM_APP + 10;
constexpr UINT MSG_BALLOON = WM_APP + 11;
constexpr UINT MSG_STOP = WM_APP + 12;
// The ids start at 1 because TrackPopupMenu returns 0 when nothing was chosen.
constexpr UINT ID_SHOW = 1, ID_BACKUP = 2, ID_EXIT = 3;

constexpr NamedLogger LOG{"kavorin.tray"};

struct Balloon {
  std::wstring title, body;
  std::string link;
  bool silent;
};

class ShellTray;
// The tray that receives balloons; null while none is running.
std::atomic<ShellTray*> g_tray{nullptr};

HICON make_icon(std::string& error) {
  const auto rgba = draw_tray_icon_rgba({});
  if (rgba.empty()) {
    error = "el dibujo falló";
    return nullptr;
  }
  BITMAPV5HEADER h{};
  h.bV5Size = sizeof h;
  h.bV5Width = ICON_SIZE;
  h.bV5Height = -ICON_SIZE;
  h.bV5Planes = 1;
  h.bV5BitCount = 32;
  h.bV5Compression = BI_BITFIELDS;
  h.bV5RedMask = 0x00FF0000;
  h.bV5GreenMask = 0x0000FF00;
  h.bV5BlueMask = 0x000000FF;
  h.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits,
                                   nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color) {
    error = "CreateDIBSection " + std::to_string(GetLastError());
    return nullptr;
  }
  auto* px = static_cast<unsigned char*>(bits);
  for (int i = 0; i < ICON_SIZE * ICON_SIZE; ++i) {
    px[i * 4 + 0] = rgba[i * 4 + 2];
    px[i * 4 + 1] = rgba[i * 4 + 1];
    px[i * 4 + 2] = rgba[i * 4 + 0];
    px[i * 4 + 3] = rgba[i * 4 + 3];
  }
  HBITMAP mask = CreateBitmap(ICON_SIZE, ICON_SIZE, 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(mask);
  DeleteObject(color);
  if (!icon) error = "CreateIconIndirect " + std::to_string(GetLastError());
  return icon;
}

class ShellTray final : public Tray {
 public:
  ShellTray(TrayCallbacks callbacks, HICON icon) : callbacks_(std::move(callbacks)), icon_(icon) {}

  // Blocks until loop() reports whether the icon was added. On failure the thread is already on
  // its way out and is joined here.
  bool start(std::string& error) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { loop(ready); });
    if (!started.get()) {
      thread_.join();
      error = "Shell_NotifyIcon falló";
      return false;
    }
    g_tray = this;
    return true;
  }

  // The icon handle is destroyed last, once the thread that uses it has ended.
  ~ShellTray() override {
    stop();
    if (thread_.joinable()) thread_.join();
    if (icon_) DestroyIcon(icon_);
  }

  // Withdraws the tray from g_tray first, so that later balloons find none, then asks the window
  // to close. When called from the menu, MSG_STOP just waits in the queue until the loop runs
  // again.
  void stop() override {
    ShellTray* self = this;
    // Clears the pointer only if it still names this tray. The local copy is needed because a
    // failed exchange overwrites it.
    g_tray.compare_exchange_strong(self, nullptr);
    if (hwnd_) PostMessageW(hwnd_, MSG_STOP, 0, 0);
    // The exit item stops the icon from its own thread: nothing to wait for then.
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
  }

  // A successful post hands the copy over to proc, which frees it; after a failed one it is freed
  // here. True means queued for the tray thread.
  bool balloon(Balloon b) {
    auto* copy = new Balloon(std::move(b));
    if (hwnd_ && PostMessageW(hwnd_, MSG_BALLOON, 0, reinterpret_cast<LPARAM>(copy))) return true;
    delete copy;
    return false;
  }

 private:
  // Window creation and message loop share this thread because Windows delivers a window's
  // messages to the thread that created it.
  void loop(std::promise<bool>& ready) {
    WNDCLASSEXW wc{sizeof wc};
    wc.lpfnWndProc = &ShellTray::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KavorinProTray";
    RegisterClassExW(&wc);
    hwnd_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            wc.hInstance, this);
    NOTIFYICONDATAW nid = data();
    nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    nid.uCallbackMessage = MSG_ICON;
    nid.hIcon = icon_;
    // Copies at most 127 characters into the zeroed 128-character field, so a longer title is cut
    // and stays terminated.
    wcsncpy(nid.szTip, win32::widen(APP_TITLE).c_str(), 127);
    const bool added = hwnd_ && Shell_NotifyIconW(NIM_ADD, &nid);
    ready.set_value(added);
    if (!added) {
      if (hwnd_) DestroyWindow(hwnd_);
      return;
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  }

  // Window and uID together identify the icon, so adding, changing and deleting it all start from
  // this same data.
  NOTIFYICONDATAW data() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = 1;
    return nid;
  }

  void menu() {
    HMENU m = CreatePopupMenu();
    AppendMenuW(m, MF_STRING, ID_SHOW, L"Mostrar Kavorin");
    AppendMenuW(m, MF_STRING, ID_BACKUP, L"Backup ahora");
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(m, MF_STRING, ID_EXIT, L"Salir");
    SetMenuDefaultItem(m, ID_SHOW, FALSE);
    POINT p;
    GetCursorPos(&p);
    SetForegroundWindow(hwnd_);
    const UINT chosen =
        TrackPopupMenu(m, TPM_RETURNCMD | TPM_NONOTIFY, p.x, p.y, 0, hwnd_, nullptr);
    DestroyMenu(m);
    if (chosen == ID_SHOW) tray_on_show(callbacks_);
    if (chosen == ID_BACKUP) tray_on_backup(callbacks_);
    if (chosen == ID_EXIT) tray_on_exit(*this, callbacks_);
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE)
      SetWindowLongPtrW(
          hwnd, GWLP_USERDATA,
          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    auto* self = reinterpret_cast<ShellTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    if (msg == MSG_ICON) {
      const UINT event = LOWORD(lp);
      if (event == WM_LBUTTONUP) tray_on_show(self->callbacks_);
      if (event == WM_RBUTTONUP || event == WM_CONTEXTMENU) self->menu();
      if (event == NIN_BALLOONUSERCLICK && !self->balloon_link_.empty())
        ShellExecuteW(nullptr, L"open", win32::widen(self->balloon_link_).c_str(), nullptr, nullptr,
                      SW_SHOWNORMAL);
      return 0;
    }
    if (msg == MSG_BALLOON) {
      std::unique_ptr<Balloon> b(reinterpret_cast<Balloon*>(lp));
      NOTIFYICONDATAW nid = self->data();
      nid.uFlags = NIF_INFO;
      wcsncpy(nid.szInfoTitle, b->title.c_str(), 63);
      wcsncpy(nid.szInfo, b->body.c_str(), 255);
      nid.dwInfoFlags = NIIF_INFO | (b->silent ? NIIF_NOSOUND : 0);
      self->balloon_link_ = b->link;
      Shell_NotifyIconW(NIM_MODIFY, &nid);
      return 0;
    }
    if (msg == MSG_STOP) {
      NOTIFYICONDATAW nid = self->data();
      Shell_NotifyIconW(NIM_DELETE, &nid);
      DestroyWindow(hwnd);
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  TrayCallbacks callbacks_;
  HICON icon_;
  std::thread thread_;
  // Atomic because the tray thread writes it while stop() and balloon() may read it from others.
  std::atomic<HWND> hwnd_{nullptr};
  std::string balloon_link_;  // tray thread only

  friend bool kv::desktop::show_tray_balloon(const std::string&, const std::string&,
                                             const std::string&, bool);
};

}  // namespace

bool show_tray_balloon(const std::string& title, const std::string& body, const std::string& link,
                       bool silent) {
  ShellTray* tray = g_tray.load();
  return tray && tray->balloon({win32::widen(title), win32::widen(body), link, silent});
}

std::unique_ptr<Tray> start_tray(TrayCallbacks callbacks) {
  std::string error;
  HICON icon = make_icon(error);
  if (!icon) {
    LOG->warn("No se pudo generar el icono de tray: {}", error);
    return nullptr;
  }
  auto tray = std::make_unique<ShellTray>(std::move(callbacks), icon);
  if (!tray->start(error)) {
    LOG->warn("System tray no disponible: {}", error);
    return nullptr;
  }
  LOG->info("System tray iniciado");
  return tray;
}

}  // namespace kv::desktop

#endif
