// The standalone server: the API on 127.0.0.1:8282 (KAVORIN_PORT) until
// SIGINT or SIGTERM. Wiring only; the process owner is built first and torn
// down last.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/paths.h"
#include "http/app.h"
#include "jobs/api_server.h"
#include "jobs/process.h"

int main() {
  // SIGINT and SIGTERM are taken by one waiting thread, never by a handler:
  // every thread started from here on inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  kv::jobs::ApiServerOptions options;
  if (const char* p = std::getenv("KAVORIN_PORT"); p && *p) {
    const auto parsed = kv::http::parse_port(p);
    if (!parsed) {
      std::fprintf(stderr, "Kavorin Pro: KAVORIN_PORT=\"%s\" no es un puerto válido (1 a 65535)\n", p);
      return 2;
    }
    options.port = *parsed;
  }

  kv::jobs::Process process;
  kv::jobs::ApiServer server;
  std::thread([&server, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  }).detach();

  const auto outcome = server.run(options, [](int port, const std::filesystem::path& log_path) {
    std::printf("Kavorin Pro escuchando en http://127.0.0.1:%d\nDatos en %s\nRegistro en %s\n",
                port, kv::data_dir().string().c_str(), log_path.string().c_str());
    std::fflush(stdout);
  });
  using Kind = kv::jobs::ApiServerOutcome::Kind;
  if (outcome.kind == Kind::StartupFailed) {
    std::fprintf(stderr, "Kavorin Pro no pudo arrancar: %s (ver %s)\n", outcome.error.c_str(),
                 outcome.log_path.string().c_str());
    return 1;
  }
  if (outcome.kind == Kind::PortInUse) {
    std::fprintf(stderr, "Kavorin Pro: %s\n", outcome.error.c_str());
    return 1;
  }
  return 0;
}
