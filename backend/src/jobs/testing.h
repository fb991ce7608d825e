// The owner's test hooks; for tests, benchmarks and fuzz targets only
// (production code never includes a testing header). Includes the hooks of
// every layer below.
#pragma once

#include "backup/testing.h"
#include "billing/testing.h"
#include "jobs/process.h"

namespace kv::jobs {

// A layer's state built anew, as a new process would, standing in for the
// one before it until the owner ends. The cipher keeps the credential store
// and the epoch limit given to the one before; the store first closes the
// connections of the one before and lets go of its lock of the data
// directory, and opens db_path() anew (taking the lock) on first use.
void restart_crypto_for_test(Process& process);
void restart_store_for_test(Process& process);

}  // namespace kv::jobs
