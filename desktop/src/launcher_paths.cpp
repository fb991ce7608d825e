#include "launcher_paths.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

#include "core/logging.h"
#include "core/paths.h"
#include "http/app.h"
#include "whatsapp/web_provider.h"

namespace kv::desktop {

namespace fs = std::filesystem;

namespace {

// A variable set to an empty string counts as unset.
fs::path env_path(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? fs::path(v) : fallback;
}

// The port of a "http://host:port" address; the fallback when it has none.
int port_of(const std::string& url, int fallback) {
  const auto colon = url.rfind(':');
  if (colon == std::string::npos || colon < url.find("//")) return fallback;
  const int port = std::atoi(url.c_str() + colon + 1);
  return port > 0 && port < 65536 ? port : fallback;
}

// Falls back to the current directory, so it must run before launcher_main changes that.
fs::path executable_dir() {
#ifdef _WIN32
  wchar_t buf[32768];
  const auto n = GetModuleFileNameW(nullptr, buf, 32768);
  return n ? fs::path(std::wstring(buf, n)).parent_path() : fs::current_path();
#else
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
#endif
}

}  // namespace

LauncherPaths launcher_paths() {
  LauncherPaths p;
  const fs::path root = app_root();
  p.exe_dir = executable_dir();
  p.log_dir = default_log_dir();
  p.backend_dir = backend_dir();
  p.wa_service_dir = env_path("KAVORIN_WA_SERVICE_DIR", root / "wa-service");
  p.data_dir = kv::data_dir();
  p.session_dir = p.data_dir / "wa-session";
  p.wa_log = p.data_dir / "wa.log";
  if (const char* v = std::getenv("KAVORIN_PORT"); v && *v)
    if (const auto port = http::parse_port(v)) p.port = *port;
  p.wa_port = port_of(whatsapp::wa_service_url(), WA_PORT);
  return p;
}

}  // namespace kv::desktop
