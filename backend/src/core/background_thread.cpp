#include "core/background_thread.h"

// Implementation notes.
// Linux gives a thread SCHED_IDLE: it runs only on a core that nothing else
// wants, so a request's worker always goes first. Windows has the idle thread
// priority; other systems get the weakest nice value for the thread.

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <thread>

namespace kv {

namespace {

thread_local bool t_background = false;

}  // namespace

void lower_thread_priority() {
#if defined(_WIN32)
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
#elif defined(__linux__)
  sched_param param{};
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) != 0)
    setpriority(PRIO_PROCESS, 0, 19);
#else
  setpriority(PRIO_PROCESS, 0, 19);
#endif
}

void mark_background_thread() { t_background = true; }

bool is_background_thread() { return t_background; }

unsigned batch_threads() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return t_background ? std::max(1u, cores / 2) : cores;
}

}  // namespace kv
