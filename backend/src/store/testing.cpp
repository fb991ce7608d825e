/*
 * Gives tests access to private members: structs nested in the engine and the state do the work,
 * and free functions forward to them.
 */
#include "store/testing.h"

#include <mutex>

namespace kv::store {

struct Engine::TestHooks {
  static void set_suspension_wait(Engine& e, std::chrono::milliseconds wait) {
    std::lock_guard lock(e.mutex_);
    e.suspension_wait_ = wait;
  }
  static void set_page_limit(Engine& e, int64_t pages) { e.page_limit_ = pages; }
  static int waiting(Engine& e) {
    std::lock_guard lock(e.mutex_);
    return e.waiting_;
  }
};

struct StoreState::TestHooks {
  static void release_data_lock(StoreState& s) {
    std::lock_guard lock(s.engine_mutex_);
    // With the pointer null, a later hold_data_lock() takes the lock anew; engine() does so only
    // while no engine has been made.
    s.data_lock_.reset();
  }
};

void set_suspension_wait_for_test(Engine& engine, std::chrono::milliseconds wait) {
  Engine::TestHooks::set_suspension_wait(engine, wait);
}

void set_page_limit_for_test(Engine& engine, int64_t pages) {
  Engine::TestHooks::set_page_limit(engine, pages);
}

int waiting_for_test(Engine& engine) { return Engine::TestHooks::waiting(engine); }

void release_data_lock_for_test(StoreState& state) {
  StoreState::TestHooks::release_data_lock(state);
}

}  // namespace kv::store
