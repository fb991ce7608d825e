// The backup feature's test hooks, on the installed BackupState; for tests,
// benchmarks and fuzz targets only (production code never includes a testing
// header).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "backup/full_backup.h"
#include "messaging/testing.h"

namespace kv::backup {

// Runs before each step of a restore's install().
void set_restore_step_hook_for_test(std::function<void(RestoreStep)> hook);
// The free space stage() sees (nullopt: the disk's own).
void set_free_space_for_test(std::optional<std::uint64_t> bytes);
// Runs inside every restore once the engine is suspended, before the swap.
void set_restore_swap_hook_for_test(std::function<void()> hook);

}  // namespace kv::backup
