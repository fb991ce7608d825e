// A gate that lets a set of threads go at once, when the last has arrived:
// std::latch's arrive_and_wait over a mutex and a condition variable.
// (std::latch waits through std::atomic::wait, which in MinGW's GCC 12 can
// miss its wake-up and leave a thread waiting for ever.)
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kv::testing {

class StartGate {
 public:
  explicit StartGate(std::ptrdiff_t expected) : left_(expected) {}
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--left_ <= 0) {
      open_.notify_all();
      return;
    }
    open_.wait(lock, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  std::ptrdiff_t left_;  // guarded by mutex_
};

}  // namespace kv::testing
