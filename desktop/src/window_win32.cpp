#include "window.h"

// Implementation notes.
// A plain Win32 window hosts a WebView2 controller. WebView2Loader.dll is
// loaded at run time; when it, or the Edge WebView2 runtime, is missing, run()
// reports the failure before anything is shown and the launcher falls back to
// the browser. The environment and the controller arrive through completion
// handlers on the window thread's message loop. Requests from other threads
// are posted as WM_APP messages, which is what makes them safe from there.
// The web view's data folder is "webview2" in the data directory.

#ifdef _WIN32

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <filesystem>

#include "core/paths.h"
#include "desktop_log.h"
#include "webview2_api_win32.h"
#include "win32_util.h"

namespace kv::desktop {

namespace fs = std::filesystem;

namespace {

using namespace webview2;

constexpr UINT MSG_SHOW = WM_APP + 1;
constexpr UINT MSG_HIDE = WM_APP + 2;
constexpr UINT MSG_DESTROY = WM_APP + 3;
constexpr const wchar_t* CLASS_NAME = L"KavorinProWindow";

// A COM object of one interface whose Invoke calls a function.
template <typename Interface, typename Arg>
class Completed final : public Interface {
 public:
  Completed(const GUID& iid, std::function<HRESULT(HRESULT, Arg*)> fn)
      : iid_(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, iid_)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, Arg* arg) override { return fn_(error, arg); }

 private:
  GUID iid_;
  std::function<HRESULT(HRESULT, Arg*)> fn_;
  // Starts at 1 for the creator, who releases it right after handing the handler over; from then
  // on the references held by WebView2 keep it alive.
  std::atomic<ULONG> refs_{1};
};

class WebView2Window final : public Window {
 public:
  explicit WebView2Window(const WindowSpec& options) : spec_(options) {}
  ~WebView2Window() override {
    if (controller_) controller_->Release();
  }

  void set_closing_handler(std::function<bool()> handler) override {
    closing_ = std::move(handler);
  }

  bool run(std::string& error) override {
    HMODULE loader = LoadLibraryW(L"WebView2Loader.dll");
    // Through void*: FARPROC is a function type of its own.
    auto create = loader ? reinterpret_cast<CreateEnvironmentWithOptions>(reinterpret_cast<void*>(
                               GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")))
                         : nullptr;
    if (!create) {
      error = "WebView2Loader.dll no disponible";
      return false;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    WNDCLASSEXW wc{sizeof wc};
    wc.lpfnWndProc = &WebView2Window::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = CLASS_NAME;
    RegisterClassExW(&wc);
    hwnd_ = CreateWindowExW(0, CLASS_NAME, win32::widen(spec_.title).c_str(), WS_OVERLAPPEDWINDOW,
                            CW_USEDEFAULT, CW_USEDEFAULT, spec_.width, spec_.height, nullptr,
                            nullptr, wc.hInstance, this);
    if (!hwnd_) {
      error = "CreateWindow " + std::to_string(GetLastError());
      return false;
    }
    const std::wstring data = (data_dir() / "webview2").wstring();
    auto* on_env = new Completed<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                 ICoreWebView2Environment>(
        IID_ENVIRONMENT_COMPLETED, [this](HRESULT hr, ICoreWebView2Environment* env) {
          if (FAILED(hr) || !env) return failed_start(hr);
          auto* on_controller =
              new Completed<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                            ICoreWebView2Controller>(
                  IID_CONTROLLER_COMPLETED, [this](HRESULT hr2, ICoreWebView2Controller* c) {
                    if (FAILED(hr2) || !c) return failed_start(hr2);
                    controller_ = c;
                    controller_->AddRef();
                    fit();
                    ICoreWebView2* view = nullptr;
                    if (SUCCEEDED(controller_->get_CoreWebView2(&view)) && view) {
                      view->Navigate(win32::widen(spec_.url).c_str());
                      view->Release();
                    }
                    ShowWindow(hwnd_, SW_SHOW);
                    return S_OK;
                  });
          const HRESULT r = env->CreateCoreWebView2Controller(hwnd_, on_controller);
          on_controller->Release();
          return FAILED(r) ? failed_start(r) : S_OK;
        });
    const HRESULT hr = create(nullptr, data.c_str(), nullptr, on_env);
    on_env->Release();
    if (FAILED(hr)) {
      DestroyWindow(hwnd_);
      error = "WebView2 no disponible (HRESULT " + std::to_string(hr) + ")";
      return false;
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (start_failed_) error = "WebView2 no pudo iniciar";
    return !start_failed_;
  }

  void show() override { PostMessageW(hwnd_, MSG_SHOW, 0, 0); }
  // True means that the request was queued, not that the window is already hidden.
  bool hide() override { return PostMessageW(hwnd_, MSG_HIDE, 0, 0) != 0; }
  void destroy() override { PostMessageW(hwnd_, MSG_DESTROY, 0, 0); }
  bool present_if_visible() override { return hwnd_ && IsWindowVisible(hwnd_); }

 private:
  // DestroyWindow leads to WM_DESTROY and so to PostQuitMessage, which ends the loop in run().
  // S_OK goes back to WebView2 because the failure travels through start_failed_ instead.
  HRESULT failed_start(HRESULT) {
    start_failed_ = true;
    DestroyWindow(hwnd_);
    return S_OK;
  }

  void fit() {
    if (!controller_) return;
    RECT r;
    GetClientRect(hwnd_, &r);
    controller_->put_Bounds(r);
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      SetWindowLongPtrW(
          hwnd, GWLP_USERDATA,
          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* self = reinterpret_cast<WebView2Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        info->ptMinTrackSize = {self->spec_.min_width, self->spec_.min_height};
        return 0;
      }
      case WM_SIZE:
        self->fit();
        return 0;
      case WM_CLOSE:
        if (!self->closing_ || self->closing_()) DestroyWindow(hwnd);
        return 0;
      case MSG_SHOW:
        ShowWindow(hwnd, SW_SHOW);
        ShowWindow(hwnd, SW_RESTORE);
        SetForegroundWindow(hwnd);
        return 0;
      case MSG_HIDE:
        ShowWindow(hwnd, SW_HIDE);
        return 0;
      case MSG_DESTROY:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        if (self->controller_) self->controller_->Close();
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  WindowSpec spec_;
  std::function<bool()> closing_;
  HWND hwnd_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;
  bool start_failed_ = false;
};

// Where WebView2's loader is not beside the executable: the interface in
// Edge's app mode (a window of its own, without the browser's frame, with a
// profile of its own under the data folder), or where there is no Edge in
// the default browser. The browser's window is not this process's, so it
// cannot be hidden to the tray; the thread that runs the loop keeps the
// process's window thread (the tray and the toasts live beside it) until
// destroy(), and "Mostrar Kavorin" brings the interface back or opens it
// again. The Edge process started here is ended with the program.
class BrowserWindow final : public Window {
 public:
  BrowserWindow(const WindowSpec& options, fs::path edge)
      : spec_(options), edge_(std::move(edge)) {}
  ~BrowserWindow() override { end_edge(); }

  void set_closing_handler(std::function<bool()>) override {}

  bool run(std::string& error) override {
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's queue
    thread_ = GetCurrentThreadId();
    if (!open()) error = "no se pudo abrir la interfaz en el navegador";
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.hwnd == nullptr && msg.message == MSG_SHOW && !present_if_visible()) open();
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    end_edge();
    return true;
  }
  void show() override { post(MSG_SHOW); }
  bool hide() override { return false; }
  void destroy() override { post(WM_QUIT); }
  bool present_if_visible() override {
    HWND hwnd = FindWindowW(nullptr, win32::widen(spec_.title).c_str());
    if (!hwnd || !IsWindowVisible(hwnd)) return false;
    ShowWindow(hwnd, SW_RESTORE);
    SetForegroundWindow(hwnd);
    return true;
  }

 private:
  void post(UINT message) {
    if (const DWORD t = thread_.load()) PostThreadMessageW(t, message, 0, 0);
  }

  bool open() {
    if (!edge_.empty() && launch_edge()) return true;
    return open_in_browser(spec_.url);
  }

  bool launch_edge() {
    const fs::path profile = data_dir() / "edge-app";
    std::wstring cmd = win32::quote_arg(edge_.wstring());
    for (const std::wstring& arg :
         {L"--app=" + win32::widen(spec_.url), L"--user-data-dir=" + profile.wstring(),
          L"--window-size=" + std::to_wstring(spec_.width) + L"," + std::to_wstring(spec_.height),
          std::wstring(L"--no-first-run"), std::wstring(L"--no-default-browser-check")})
      cmd += L" " + win32::quote_arg(arg);
    STARTUPINFOW si{sizeof si};
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(edge_.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
      log_msg("No se pudo abrir Edge ({}): error {}", edge_.string(), GetLastError());
      return false;
    }
    CloseHandle(pi.hThread);
    end_edge();  // an earlier one that ended or lost its window
    edge_process_ = pi.hProcess;
    return true;
  }

  void end_edge() {
    if (!edge_process_) return;
    if (WaitForSingleObject(edge_process_, 0) == WAIT_TIMEOUT) TerminateProcess(edge_process_, 0);
    CloseHandle(edge_process_);
    edge_process_ = nullptr;
  }

  WindowSpec spec_;
  fs::path edge_;
  std::atomic<DWORD> thread_{0};
  HANDLE edge_process_ = nullptr;  // used on the loop's thread only
};

fs::path executable_dir() {
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return n ? fs::path(std::wstring(buffer, n)).parent_path() : fs::path();
}

// msedge.exe where Windows puts it (for every user or for this one), else
// where the App Paths registration says; empty when there is none.
fs::path find_edge() {
  std::error_code ec;
  for (const wchar_t* base : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    const wchar_t* dir = _wgetenv(base);
    if (!dir || !*dir) continue;
    const fs::path edge = fs::path(dir) / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
    if (fs::is_regular_file(edge, ec)) return edge;
  }
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t value[MAX_PATH];
    DWORD size = sizeof value;
    if (RegGetValueW(root, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe",
                     nullptr, RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS &&
        fs::is_regular_file(value, ec))
      return value;
  }
  return {};
}

}  // namespace

bool init_window_system(int&, char**&, std::string&) { return true; }

std::unique_ptr<Window> create_window(const WindowSpec& options, std::string&) {
  std::error_code ec;
  if (fs::is_regular_file(executable_dir() / "WebView2Loader.dll", ec))
    return std::make_unique<WebView2Window>(options);
  const fs::path edge = find_edge();
  if (edge.empty())
    log_msg("Sin WebView2 ni Edge: la interfaz se abre en el navegador predeterminado");
  else
    log_msg("Sin WebView2: la interfaz se abre en Edge ({})", edge.string());
  return std::make_unique<BrowserWindow>(options, edge);
}

bool open_in_browser(const std::string& url) {
  return reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", win32::widen(url).c_str(),
                                                 nullptr, nullptr, SW_SHOWNORMAL)) > 32;
}

void show_error_box(const std::string& title, const std::string& message) {
  MessageBoxW(nullptr, win32::widen(message).c_str(), win32::widen(title).c_str(), MB_ICONERROR);
}

}  // namespace kv::desktop

#endif
