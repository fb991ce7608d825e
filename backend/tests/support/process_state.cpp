#include "support/process_state.h"

#include <cstdlib>
#include <memory>

#include "core/logging.h"
#include "http/auth.h"
#include "jobs/testing.h"
#include "jobs/wiring.h"
#include "core/paths.h"

namespace kv::testing {

namespace {

std::unique_ptr<jobs::Process> g_process;
std::string g_token;

}  // namespace

void begin_test_process() {
  end_test_process();
  reset_logging_for_test();
  for (const char* name :
       {"KAVORIN_WA_SERVICE_URL", "KAVORIN_WA_PROVIDER", "KAVORIN_ALLOW_SESSION_BOOTSTRAP"})
    kv::unset_env(name);
  g_process = std::make_unique<jobs::Process>();
  // As the server's start does, with a token of the test's own.
  g_token = http::new_session_token();
  hand_session_token_to_providers(g_token);
}

void end_test_process() {
  // Its delivery threads are joined before the store they use goes.
  g_process.reset();
}

jobs::Process& test_process() { return *g_process; }

const std::string& session_token() { return g_token; }

void restart_crypto() { restart_crypto_for_test(test_process()); }

void restart_store() { restart_store_for_test(test_process()); }

}  // namespace kv::testing
