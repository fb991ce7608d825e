// The API server as the standalone server and the desktop launcher both run
// it: logging configured, the routes wired, the start-up sequence up to the
// port, then serving on 127.0.0.1 until stopped (the first daily check, the
// scheduler and the re-encryption starting meanwhile), then the scheduler
// stops. run() blocks
// its thread; stop() may be called from any thread, before or during run().
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/logging.h"
#include "http/app.h"

namespace kv::jobs {

struct ApiServerOptions {
  int port = http::DEFAULT_PORT;
  std::optional<std::filesystem::path> log_path;  // default_log_path() when empty
  ConsoleOutput console = ConsoleOutput::Auto;
  // The session token the server checks and hands to the providers (the
  // program's main reads it, see http::session_token_from_environment);
  // empty: a new random one.
  std::string token;
};

struct ApiServerOutcome {
  enum class Kind { Stopped, StartupFailed, PortInUse };
  Kind kind = Kind::Stopped;
  std::string error;  // what failed, for StartupFailed and PortInUse
  std::filesystem::path log_path;
};

class ApiServer {
 public:
  ApiServer() = default;
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Runs the whole server on the calling thread. `on_listening` is called
  // with the bound port and the log file once connections are accepted.
  ApiServerOutcome run(const ApiServerOptions& options,
                       const std::function<void(int port, const std::filesystem::path& log_path)>&
                           on_listening = {});
  // Makes run() return: at once when serving, after the start-up sequence
  // when called during it.
  void stop();

 private:
  std::mutex mutex_;
  http::App* app_ = nullptr;     // guarded by mutex_; set while run() serves
  bool stop_requested_ = false;  // guarded by mutex_
};

}  // namespace kv::jobs
