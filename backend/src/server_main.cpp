// The standalone server: the API on 127.0.0.1:8282 (KAVORIN_PORT) until
// SIGINT or SIGTERM (on Windows Ctrl-C, Ctrl-Break or the console closing).
// Wiring only; the process owner is built first and torn down last.
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/paths.h"
#include "http/app.h"
#include "http/auth.h"
#include "jobs/api_server.h"
#include "jobs/process.h"

namespace {

#ifdef _WIN32
std::atomic<kv::jobs::ApiServer*> g_server{nullptr};

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_event(DWORD) {
  if (auto* server = g_server.load()) server->stop();
  return TRUE;
}

void stop_on_signals(kv::jobs::ApiServer& server) {
  g_server = &server;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}
#else
// SIGINT and SIGTERM are taken by one waiting thread, never by a handler:
// every thread started after block_stop_signals inherits the blocked mask.
sigset_t block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

void stop_on_signals(kv::jobs::ApiServer& server, sigset_t stop_signals) {
  std::thread([&server, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  }).detach();
}
#endif

}  // namespace

int main() {
#ifndef _WIN32
  const sigset_t stop_signals = block_stop_signals();
#endif

  kv::jobs::ApiServerOptions options;
  if (const char* p = std::getenv("KAVORIN_PORT"); p && *p) {
    const auto parsed = kv::http::parse_port(p);
    if (!parsed) {
      std::fprintf(stderr, "Kavorin Pro: KAVORIN_PORT=\"%s\" no es un puerto válido (1 a 65535)\n",
                   p);
      return 2;
    }
    options.port = *parsed;
  }
  // Read here, before any other thread runs; the server holds it from now on.
  options.token = kv::http::session_token_from_environment().value_or("");

  kv::jobs::Process process;
  kv::jobs::ApiServer server;
#ifdef _WIN32
  stop_on_signals(server);
#else
  stop_on_signals(server, stop_signals);
#endif

  const auto outcome = server.run(options, [](int port, const std::filesystem::path& log_path) {
    std::printf("Kavorin Pro escuchando en http://127.0.0.1:%d\nDatos en %s\nRegistro en %s\n",
                port, kv::path_utf8(kv::data_dir()).c_str(), kv::path_utf8(log_path).c_str());
    std::fflush(stdout);
  });
  using Kind = kv::jobs::ApiServerOutcome::Kind;
  if (outcome.kind == Kind::StartupFailed) {
    std::fprintf(stderr, "Kavorin Pro no pudo arrancar: %s (ver %s)\n", outcome.error.c_str(),
                 kv::path_utf8(outcome.log_path).c_str());
    return 1;
  }
  if (outcome.kind == Kind::PortInUse) {
    std::fprintf(stderr, "Kavorin Pro: %s\n", outcome.error.c_str());
    return 1;
  }
  return 0;
}
