#include "jobs/api_server.h"

#include <chrono>
#include <thread>

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include "core/background_thread.h"
#include "core/paths.h"
#include "store/data_lock.h"
#include "store/engine.h"
#include "jobs/startup.h"
#include "jobs/wiring.h"

// Implementation notes.
// A stop requested before the listen loop runs cannot reach httplib (its
// stop() before the loop starts is lost), so run() checks the request under
// the mutex before serving and stop() waits, briefly, until the loop it
// stops is running.
// The first daily check runs on a thread of its own once the port listens:
// on data whose secrets each carry their own salt it derives a key per
// account, seconds of work that kept the window from opening. Requests in
// that moment see the data as the check finds it, as they would just before
// any of its runs; a stop waits for the check to end before shutting down.

namespace kv::jobs {

constexpr NamedLogger LOG{"main"};

ApiServerOutcome ApiServer::run(
    const ApiServerOptions& options,
    const std::function<void(int port, const std::filesystem::path& log_path)>& on_listening) {
  ApiServerOutcome out;
  out.log_path = setup_logging(options.log_path, spdlog::level::info, options.console);

  // The data directory is this process's before anything reads or writes
  // it: a second copy on the same data stops here, before any start-up work.
  try {
    store::hold_data_lock();
  } catch (const std::exception& e) {
    out.kind = ApiServerOutcome::Kind::StartupFailed;
    out.error = e.what();
    LOG->error("[Init] El arranque falló: {}", out.error);
    return out;
  }

  http::App app(options.token);
  hand_session_token_to_providers(app.token());
  register_feature_routes(app.router());
  // Connections are accepted once the database is prepared; the first daily
  // check then runs while the port already answers.
  auto& scheduler = app_scheduler();
  try {
    prepare_startup(scheduler);
  } catch (const SQLite::Exception& e) {
    // The database file is held by one process at a time: a busy file at
    // start-up is another program (not a copy of this one) using it.
    out.kind = ApiServerOutcome::Kind::StartupFailed;
    out.error = (e.getErrorCode() & 0xff) == SQLITE_BUSY ? store::data_in_use_message(db_path())
                                                         : std::string(e.what());
    LOG->error("[Init] El arranque falló: {}", out.error);
    return out;
  } catch (const std::exception& e) {
    LOG->error("[Init] El arranque falló: {}", e.what());
    out.kind = ApiServerOutcome::Kind::StartupFailed;
    out.error = e.what();
    return out;
  }

  if (!app.bind(options.port)) {
    LOG->error("[Init] El puerto {} de 127.0.0.1 está en uso", options.port);
    run_shutdown(scheduler);
    out.kind = ApiServerOutcome::Kind::PortInUse;
    out.error = "el puerto " + std::to_string(options.port) + " de 127.0.0.1 está en uso";
    return out;
  }
  {
    std::lock_guard lock(mutex_);
    if (stop_requested_) {
      run_shutdown(scheduler);
      return out;
    }
    app_ = &app;
  }
  // The socket listens from bind() on: connections wait in its backlog.
  if (on_listening) on_listening(app.port(), out.log_path);
  std::thread rest_of_startup([&scheduler] {
    // Requests are served meanwhile: the check's key derivations take half
    // the cores, their helpers at the lowest priority.
    mark_background_thread();
    finish_startup(scheduler);
  });
  app.serve();
  {
    std::lock_guard lock(mutex_);
    app_ = nullptr;
  }
  rest_of_startup.join();
  run_shutdown(scheduler);
  return out;
}

void ApiServer::stop() {
  std::lock_guard lock(mutex_);
  stop_requested_ = true;
  if (!app_) return;
  for (int i = 0; i < 2000 && !app_->running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  app_->stop();
}

}  // namespace kv::jobs
