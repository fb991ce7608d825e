// The core layer's test hooks, for tests, benchmarks and fuzz targets only
// (production code never includes a testing header; scripts/check-includes.py
// refuses it). They act on the installed CoreState or on the object given,
// and, like the states they change, are used while no other thread reads
// what they replace.
#pragma once

#include <filesystem>
#include <memory>

#include "core/clock.h"
#include "core/scheduler.h"

namespace kv {

// Installs a clock; nullptr restores the system clock.
void set_clock_for_test(std::shared_ptr<Clock> clock);
// The data directory of the installed owner from now on.
void set_data_dir_for_test(const std::filesystem::path& dir);
// Detaches the log's outputs (closing the file) and forgets the
// configuration, so a test can configure logging again.
void reset_logging_for_test();
// For a scheduler in TimerMode::ManualForTest: evaluates the triggers at the
// clock's now and starts the due runs; gives the number started.
int run_due_for_test(Scheduler& scheduler);
// Waits until no run started by the scheduler is going.
void wait_idle_for_test(Scheduler& scheduler);

}  // namespace kv
