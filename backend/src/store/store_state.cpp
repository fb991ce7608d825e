/*
 * Opens the engine on demand and keeps at most one background thread, each under its own mutex.
 * With a shared one, stop_background would hold the lock while joining work that may be waiting
 * for it in engine().
 */
#include "store/store_state.h"

#include "core/paths.h"

namespace kv::store {

StoreState::StoreState() = default;

StoreState::~StoreState() {
  // The join comes first because the work may still be using the engine destroyed below.
  stop_background();
  std::lock_guard lock(engine_mutex_);
  engine_.reset();
}

Engine& StoreState::engine() {
  std::lock_guard lock(engine_mutex_);
  if (!engine_) {
    ensure_data_dir();
    engine_ = std::make_unique<Engine>(db_path());
  }
  return *engine_;
}

void StoreState::stop_background() {
  std::lock_guard lock(background_mutex_);
  background_stop_ = true;
  // Joined with background_mutex_ held, so `work` must not start or stop background runs itself:
  // it would wait for its own end.
  if (background_.joinable()) background_.join();
  // Lowered only after the join; earlier, the run could miss the request, and left raised, the
  // next run would stop at once.
  background_stop_ = false;
}

void StoreState::start_background(std::function<void(const std::atomic<bool>& stop)> work) {
  stop_background();
  std::lock_guard lock(background_mutex_);
  background_ = std::thread([this, work = std::move(work)] { work(background_stop_); });
}

Engine& engine() { return StoreState::current().engine(); }

}  // namespace kv::store
