#include "support/process_state.h"

#include <cstdlib>
#include <memory>

#include "core/logging.h"
#include "jobs/wiring.h"
#include "core/paths.h"

namespace kv::testing {

namespace {

std::unique_ptr<jobs::Process> g_process;

}  // namespace

void begin_test_process() {
  end_test_process();
  reset_logging_for_test();
  for (const char* name : {"KAVORIN_WA_SERVICE_URL", "KAVORIN_WA_PROVIDER",
                           "KAVORIN_ALLOW_SESSION_BOOTSTRAP"})
    kv::unset_env(name);
  g_process = std::make_unique<jobs::Process>();
  // As the server's start does.
  hand_session_token_to_providers();
}

void end_test_process() {
  // Its delivery threads are joined before the store they use goes.
  g_process.reset();
}

jobs::Process& test_process() { return *g_process; }

void restart_crypto() { test_process().restart_crypto_for_test(); }

void restart_store() { test_process().restart_store_for_test(); }

}  // namespace kv::testing
