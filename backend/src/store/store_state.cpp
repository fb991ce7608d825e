/*
 * Opens the engine on first use, behind the data directory's lock, and runs background work on one
 * joinable thread.
 */
#include "store/store_state.h"

#include "core/paths.h"

namespace kv::store {

StoreState::StoreState() = default;

StoreState::~StoreState() {
  stop_background();
  std::lock_guard lock(engine_mutex_);
  // The engine goes before the lock, so the directory stays held while the engine still exists.
  engine_.reset();
  data_lock_.reset();
}

void StoreState::hold_data_lock() {
  std::lock_guard lock(engine_mutex_);
  hold_data_lock_locked();
}

void StoreState::hold_data_lock_locked() {
  if (data_lock_) return;
  ensure_data_dir();
  data_lock_ = DataLock::hold(data_dir());
}

Engine& StoreState::engine() {
  std::lock_guard lock(engine_mutex_);
  if (!engine_) {
    hold_data_lock_locked();
    engine_ = std::make_unique<Engine>(db_path());
  }
  return *engine_;
}

void StoreState::stop_background() {
  std::lock_guard lock(background_mutex_);
  background_stop_ = true;
  if (background_.joinable()) background_.join();
  // Lowered only after the join; otherwise the next run would start already told to stop.
  background_stop_ = false;
}

void StoreState::start_background(std::function<void(const std::atomic<bool>& stop)> work) {
  // Must precede the lock: it takes the same non-recursive mutex.
  stop_background();
  std::lock_guard lock(background_mutex_);
  background_ = std::thread([this, work = std::move(work)] { work(background_stop_); });
}

Engine& engine() { return StoreState::current().engine(); }

void hold_data_lock() { StoreState::current().hold_data_lock(); }

}  // namespace kv::store
