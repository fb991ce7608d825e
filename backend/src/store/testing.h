// The store layer's test hooks, on the engine or the state given; for tests,
// benchmarks and fuzz targets only (production code never includes a testing
// header).
#pragma once

#include <chrono>
#include <cstdint>

#include "crypto/testing.h"
#include "store/engine.h"
#include "store/store_state.h"

namespace kv::store {

// How long begin_transaction() waits out a suspension before Unavailable.
void set_suspension_wait_for_test(Engine& engine, std::chrono::milliseconds wait);
// A disk that holds no more than `pages` pages of the file (0: the real
// disk): each transaction begins by setting its connection's max_page_count,
// so a write that grows the file fails with SQLITE_FULL.
void set_page_limit_for_test(Engine& engine, int64_t pages);
// Threads now waiting for a suspension of the engine to end.
int waiting_for_test(Engine& engine);
// Lets go of the state's hold on the lock of the data directory (a test or a
// benchmark handing the data to another process, or to a state built anew);
// its engine must have no connection open and take no more.
void release_data_lock_for_test(StoreState& state);

}  // namespace kv::store
