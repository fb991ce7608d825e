// The routes of the full backup: export as a download, verification of an
// uploaded archive, and the restore (of an archive, or of one of the automatic
// copies by its name), which admits one at a time, pauses the scheduled jobs
// and suspends the database engine while it swaps the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "http/router.h"
#include "core/scheduler.h"

namespace kv::backup {

// The largest archive an upload may carry (a database of several hundred
// megabytes fits many times).
inline constexpr std::uint64_t MAX_RESTORE_UPLOAD_BYTES = 4ull << 30;
// How long a restore waits for the database work under way to end.
inline constexpr std::chrono::milliseconds RESTORE_DRAIN_WAIT{30000};

// Admits one restore at a time; taken without waiting.
std::mutex& restore_lock();

// The scheduler's jobs are paused during a restore.
void register_full_backup_routes(http::Router& router, Scheduler& scheduler);

}  // namespace kv::backup
