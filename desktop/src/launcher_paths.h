// Where the launcher finds and puts things. The data directory is the
// server's (kv::data_dir()); the log directory is where the server writes
// "kavorin.log"; the WhatsApp service is "wa-service" at the resources root.
// KAVORIN_LOG_DIR and KAVORIN_WA_SERVICE_DIR point the last two elsewhere,
// KAVORIN_PORT and KAVORIN_WA_SERVICE_URL the ports (tests run beside a live
// copy). Computed once at start, then read-only.
#pragma once

#include <filesystem>
#include <string>

namespace kv::desktop {

inline constexpr int PORT = 8282;
inline constexpr int WA_PORT = 8283;

struct LauncherPaths {
  std::filesystem::path log_dir;
  std::filesystem::path backend_dir;
  std::filesystem::path wa_service_dir;
  std::filesystem::path data_dir;
  std::filesystem::path session_dir;  // data_dir / "wa-session"
  std::filesystem::path wa_log;       // data_dir / "wa.log"
  std::filesystem::path exe_dir;
  int port = PORT;
  int wa_port = WA_PORT;

  std::string ui_url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

LauncherPaths launcher_paths();

}  // namespace kv::desktop
