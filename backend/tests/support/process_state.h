// The one place where the process-wide state the program keeps (clock, last
// daily-check time, engine, crypto caches, delivery and provider settings,
// logging, environment switches) is put back to its starting point. The test
// entry point calls it before every test, so no test depends on another's
// leftovers or on the order tests run in.
#pragma once

namespace kv::testing {

void reset_process_state();

}  // namespace kv::testing
