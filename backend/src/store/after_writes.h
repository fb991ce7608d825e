// An action run once committed writes have stopped. tick() is called at a
// fixed interval (a scheduler job): the action runs on the first tick that
// finds no write committed since the tick before, and not again until the
// next write. So a burst of writes (an import, a day's check) leads to one
// run, a tick after its last write.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "store/engine.h"

namespace kv::store {

class AfterWrites {
 public:
  explicit AfterWrites(std::function<void()> action) : action_(std::move(action)) {}

  void tick() {
    std::lock_guard lock(mutex_);
    const uint64_t generation = write_generation();
    if (generation != seen_) {
      seen_ = generation;  // still writing, or the first tick
      return;
    }
    if (generation == done_) return;
    done_ = generation;
    action_();
  }

 private:
  const std::function<void()> action_;
  std::mutex mutex_;
  // Guarded by mutex_: the generation at the previous tick, and the one the
  // action last ran for.
  uint64_t seen_ = 0;
  uint64_t done_ = 0;
};

}  // namespace kv::store
