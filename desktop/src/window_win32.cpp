/*
 * Starts the web view as a chain: run() creates the hidden window and asks for an environment,
 * whose handler asks for a controller, whose handler loads the page and shows the window. proc
 * recovers the object from the window's user data and carries out the posted show, hide and
 * destroy requests. A failure inside a handler sets start_failed_ and destroys the window, which
 * ends the message loop and lets run() report it. The browser controller is closed on WM_DESTROY,
 * but its reference is released only in the destructor.
 */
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

#include "core/paths.h"
#include "desktop_log.h"
#include "webview2_api_win32.h"
#include "win32_util.h"

namespace kv::desktop {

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
  Completed(const GUID& iid, std::function<HRESULT(HRESULT, Arg*)> fn) : iid_(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // COM requires a null out pointer on refusal, and a counted reference on success.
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
    // The decremented value is kept in n because once the count has dropped, another thread's
    // Release may already have deleted the object.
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

  void set_closing_handler(std::function<bool()> handler) override { closing_ = std::move(handler); }

  bool run(std::string& error) override {
    HMODULE loader = LoadLibraryW(L"WebView2Loader.dll");
    // Through void*: FARPROC is a function type of its own.
    auto create = loader ? reinterpret_cast<CreateEnvironmentWithOptions>(reinterpret_cast<void*>(
                               GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")))
                         : nullptr;
    // A missing DLL and a missing export both end here, before any window exists.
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
    // Without WS_VISIBLE the window stays hidden until the controller is ready. The last argument
    // reaches proc in WM_NCCREATE, which is how messages find this object.
    hwnd_ = CreateWindowExW(0, CLASS_NAME, win32::widen(spec_.title).c_str(), WS_OVERLAPPEDWINDOW,
                            CW_USEDEFAULT, CW_USEDEFAULT, spec_.width, spec_.height, nullptr, nullptr,
                            wc.hInstance, this);
    if (!hwnd_) {
      error = "CreateWindow " + std::to_string(GetLastError());
      return false;
    }
    const std::wstring data = (data_dir() / "webview2").wstring();
    auto* on_env = new Completed<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                 ICoreWebView2Environment>(
        IID_ENVIRONMENT_COMPLETED, [this](HRESULT hr, ICoreWebView2Environment* env) {
          if (FAILED(hr) || !env) return failed_start(hr);
          auto* on_controller = new Completed<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                              ICoreWebView2Controller>(
              IID_CONTROLLER_COMPLETED, [this](HRESULT hr2, ICoreWebView2Controller* c) {
                if (FAILED(hr2) || !c) return failed_start(hr2);
                controller_ = c;
                // The handler's argument is only borrowed for the call, so this reference is what
                // keeps the controller usable afterwards.
                controller_->AddRef();
                // Any WM_SIZE before this point found no controller and did nothing, so the first
                // bounds must be set here.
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
    // The request itself was refused, so the loop is not entered. The code prints as a signed
    // decimal: 0x80070002 becomes -2147024894.
    if (FAILED(hr)) {
      DestroyWindow(hwnd_);
      error = "WebView2 no disponible (HRESULT " + std::to_string(hr) + ")";
      return false;
    }
    MSG msg;
    // GetMessageW gives 0 for WM_QUIT and -1 on an error; both end the loop.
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
      SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* self = reinterpret_cast<WebView2Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Windows sends WM_GETMINMAXINFO before WM_NCCREATE, when no object is stored yet; such early
    // messages get the default handling.
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        // The limits apply to the whole window, frame and title bar included, not to the page
        // area.
        info->ptMinTrackSize = {self->spec_.min_width, self->spec_.min_height};
        return 0;
      }
      case WM_SIZE:
        self->fit();
        return 0;
      case WM_CLOSE:
        // Returning 0 keeps DefWindowProcW from destroying the window itself, so a false answer
        // from the handler leaves it open.
        if (!self->closing_ || self->closing_()) DestroyWindow(hwnd);
        return 0;
      case MSG_SHOW:
        ShowWindow(hwnd, SW_SHOW);
        // SW_SHOW alone would leave a minimised window minimised.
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

}  // namespace

bool init_window_system(int&, char**&, std::string&) { return true; }

// Only stores the options; failures of the window or the web view appear later, in run().
std::unique_ptr<Window> create_window(const WindowSpec& options, std::string&) {
  return std::make_unique<WebView2Window>(options);
}

bool open_in_browser(const std::string& url) {
  // ShellExecuteW returns a number dressed as a handle: values up to 32 are errors, for example 2
  // for a file not found.
  return reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", win32::widen(url).c_str(), nullptr,
                                                 nullptr, SW_SHOWNORMAL)) > 32;
}

void show_error_box(const std::string& title, const std::string& message) {
  MessageBoxW(nullptr, win32::widen(message).c_str(), win32::widen(title).c_str(), MB_ICONERROR);
}

}  // namespace kv::desktop

#endif
