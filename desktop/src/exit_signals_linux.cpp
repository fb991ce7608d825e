#include "exit_signals.h"

// Implementation notes.
// The pipe is made close-on-exec, so children never hold it; handlers are
// reset to the default on exec, so children keep the default disposition of
// SIGTERM. The handler keeps errno, and a full pipe (a burst of signals)
// loses nothing that matters: one byte is enough to end. A second signal
// while the first is being answered is ignored: the answer is under way.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "desktop_log.h"

namespace kv::desktop {

namespace {

int g_pipe[2] = {-1, -1};

void on_signal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  (void)!::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool watch_exit_signals(ExitHandlers handlers) {
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    log_msg("no se pudieron vigilar las señales de fin: {}", std::strerror(errno));
    return false;
  }
  // Reads block; only the handler's end must never block.
  ::fcntl(g_pipe[0], F_SETFL, ::fcntl(g_pipe[0], F_GETFL) & ~O_NONBLOCK);
  std::thread([handlers = std::move(handlers)] {
    unsigned char byte = 0;
    while (true) {
      const ssize_t n = ::read(g_pipe[0], &byte, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    log_msg("Señal {} recibida: saliendo como con \"Salir\"",
            byte == SIGTERM ? "SIGTERM" : "SIGINT");
    if (handlers.request_exit) handlers.request_exit();
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT}) {
    if (::sigaction(signo, &sa, nullptr) != 0) {
      log_msg("no se pudo vigilar la señal {}: {}", signo, std::strerror(errno));
      return false;
    }
  }
  return true;
}

}  // namespace kv::desktop
