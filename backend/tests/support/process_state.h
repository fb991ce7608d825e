// Every test runs in a process owner of its own (jobs::Process): the entry
// point builds one before each test and destroys it after, so no test depends
// on another's leftovers or on the order tests run in. Here too what the
// owner does not hold (the clock, logging, environment switches) is put back
// to its starting point before each test.
#pragma once

#include "jobs/process.h"

namespace kv::testing {

// Puts back what the owner does not hold, then builds the test's owner.
void begin_test_process();
// Destroys the test's owner.
void end_test_process();
// The owner of the running test.
jobs::Process& test_process();

// A layer of the test's owner built anew, as a new process would (see
// jobs::Process::restart_crypto_for_test).
void restart_crypto();
void restart_store();

}  // namespace kv::testing
