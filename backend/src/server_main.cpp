// The standalone server: prepares the database, serves the API on
// 127.0.0.1:8282 until SIGINT or SIGTERM. Wiring only.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/paths.h"
#include "http/app.h"
#include "jobs/wiring.h"
#include "store/schema.h"

int main() {
  // SIGINT and SIGTERM are taken by one waiting thread, never by a handler:
  // every thread started from here on inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    kv::store::init_db();
  } catch (const std::exception& e) {
    spdlog::critical("[Init] No se pudo preparar la base de datos: {}", e.what());
    return 1;
  }
  kv::http::App app;
  kv::register_feature_routes(app.router());
  int port = kv::http::DEFAULT_PORT;
  if (const char* p = std::getenv("KAVORIN_PORT"); p && *p) port = std::atoi(p);
  if (!app.bind(port)) {
    std::fprintf(stderr, "Kavorin Pro: el puerto %d de 127.0.0.1 está en uso\n", port);
    return 1;
  }
  std::thread([&app, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    app.stop();
  }).detach();
  std::printf("Kavorin Pro escuchando en http://127.0.0.1:%d\nDatos en %s\n", app.port(),
              kv::data_dir().string().c_str());
  std::fflush(stdout);
  app.serve();
  return 0;
}
