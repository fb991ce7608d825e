// Every test runs in a process owner of its own (jobs::Process): the entry
// point builds one before each test and destroys it after, so no test depends
// on another's leftovers or on the order tests run in. Here too what the
// owner does not hold (the clock, logging, environment switches) is put back
// to its starting point before each test.
#pragma once

#include <string>

#include "jobs/process.h"

namespace kv::testing {

// Puts back what the owner does not hold, then builds the test's owner.
void begin_test_process();
// Destroys the test's owner.
void end_test_process();
// The owner of the running test.
jobs::Process& test_process();
// The session token of the running test: handed to the providers at its
// start, served by its ServerTest and accepted by its FakeWaService.
const std::string& session_token();

// A layer of the test's owner built anew, as a new process would (see
// restart_crypto_for_test in jobs/testing.h).
void restart_crypto();
void restart_store();

}  // namespace kv::testing
