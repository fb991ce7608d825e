#include "core/memory_trim.h"

// Implementation notes.
// malloc_trim(0) walks every arena and hands each free page back with
// madvise: a millisecond or more on a busy heap, and it holds each arena's
// lock while it does, so sixteen workers trimming after each answer queue on
// one another. Requests here only note the time; the trimming thread waits
// until none came for QUIET (the server is idle: the memory goes back before
// anyone measures it) or until EVERY passed since its last trim (a server
// never idle still gives back what it freed). The thread lives as long as
// the process (never destroyed, so a request during exit still finds it).

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kv {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds QUIET{250};
constexpr std::chrono::seconds EVERY{2};

class Trimmer {
 public:
  void request() {
    std::lock_guard lock(mutex_);
    last_request_ = SteadyClock::now();
    if (!started_) {
      started_ = true;
      last_trim_ = last_request_;
      std::thread([this] { run(); }).detach();
    }
    if (!pending_) {
      pending_ = true;
      changed_.notify_one();
    }
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return pending_; });
      const auto due = std::min(last_request_ + QUIET, last_trim_ + EVERY);
      if (SteadyClock::now() < due) {
        changed_.wait_until(lock, due);
        continue;
      }
      pending_ = false;
      lock.unlock();
#if defined(__GLIBC__)
      malloc_trim(0);
#endif
      lock.lock();
      last_trim_ = SteadyClock::now();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  bool started_ = false;
  bool pending_ = false;
  SteadyClock::time_point last_request_, last_trim_;
};

}  // namespace

void return_free_memory_soon() {
  static Trimmer* trimmer = new Trimmer;  // never destroyed, see above
  trimmer->request();
}

}  // namespace kv
