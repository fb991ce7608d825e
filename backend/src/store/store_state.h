// The store's process-wide state: the lock of the data directory, the engine
// on db_path(), opened on first use (which creates the data directory and
// takes the lock first), and the background re-encryption run.
// jobs::Process owns it; store::engine() reaches it as the installed
// instance. Thread-safe; destroyed once no session is open any more.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/installed.h"
#include "store/data_lock.h"
#include "store/engine.h"

namespace kv::store {

class StoreState : public Installed<StoreState> {
 public:
  static constexpr const char* NAME = "store::StoreState";

  StoreState();
  // Stops and joins the background run, then closes the engine.
  ~StoreState();

  // Holds the lock of data_dir() (created when missing) for the life of this
  // state; throws DataInUse when another process holds it.
  void hold_data_lock();
  // The engine, made on first use once the lock is held (throws like
  // hold_data_lock()).
  Engine& engine();
  // Reaches the members for the hooks of store/testing.h (store/testing.cpp).
  struct TestHooks;

  // Runs `work` on the background thread, after stopping and joining a run
  // still going on; `work` returns early once its flag becomes true.
  void start_background(std::function<void(const std::atomic<bool>& stop)> work);
  // Raises the flag of the background run and joins it.
  void stop_background();

 private:
  void hold_data_lock_locked();  // engine_mutex_ held

  std::mutex engine_mutex_;
  std::unique_ptr<DataLock> data_lock_;  // guarded by engine_mutex_; outlives engine_
  std::unique_ptr<Engine> engine_;       // guarded by engine_mutex_

  std::mutex background_mutex_;
  std::atomic<bool> background_stop_{false};
  std::thread background_;  // guarded by background_mutex_
};

}  // namespace kv::store
