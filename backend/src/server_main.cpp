// The standalone server: logging, the start-up sequence, then the API on
// 127.0.0.1:8282 until SIGINT or SIGTERM, then the scheduler stops. Wiring only.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/logging.h"
#include "core/paths.h"
#include "http/app.h"
#include "jobs/startup.h"
#include "jobs/wiring.h"

int main() {
  // SIGINT and SIGTERM are taken by one waiting thread, never by a handler:
  // every thread started from here on inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  int port = kv::http::DEFAULT_PORT;
  if (const char* p = std::getenv("KAVORIN_PORT"); p && *p) {
    const auto parsed = kv::http::parse_port(p);
    if (!parsed) {
      std::fprintf(stderr, "Kavorin Pro: KAVORIN_PORT=\"%s\" no es un puerto válido (1 a 65535)\n", p);
      return 2;
    }
    port = *parsed;
  }

  const auto log_path = kv::setup_logging();
  auto log = kv::logger("main");

  kv::http::App app;
  kv::register_feature_routes(app.router());
  // Connections are accepted only once the start-up sequence has run.
  auto& scheduler = kv::jobs::_scheduler();
  try {
    kv::jobs::run_startup(scheduler);
  } catch (const std::exception& e) {
    log->error("[Init] El arranque falló: {}", e.what());
    std::fprintf(stderr, "Kavorin Pro no pudo arrancar: %s (ver %s)\n", e.what(),
                 log_path.string().c_str());
    return 1;
  }

  if (!app.bind(port)) {
    log->error("[Init] El puerto {} de 127.0.0.1 está en uso", port);
    std::fprintf(stderr, "Kavorin Pro: el puerto %d de 127.0.0.1 está en uso\n", port);
    kv::jobs::run_shutdown(scheduler);
    return 1;
  }

  std::thread([&app, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    app.stop();
  }).detach();
  std::printf("Kavorin Pro escuchando en http://127.0.0.1:%d\nDatos en %s\nRegistro en %s\n",
              app.port(), kv::data_dir().string().c_str(), log_path.string().c_str());
  std::fflush(stdout);
  app.serve();
  kv::jobs::run_shutdown(scheduler);
  return 0;
}
