#include "jobs/testing.h"

#include <memory>

#include "store/testing.h"

namespace kv::jobs {

struct Process::TestHooks {
  static void restart_crypto(Process& p) {
    p.restarted_crypto_.push(std::make_unique<crypto::CipherState>(
        crypto::CipherState::KeepSeams::From, crypto::CipherState::current()));
  }
  static void restart_store(Process& p) {
    // The last connection to close checkpoints the journal. The data is then
    // the new state's, or another process's (a benchmark's server).
    store::engine().close_all();
    store::release_data_lock_for_test(store::StoreState::current());
    p.restarted_store_.push(std::make_unique<store::StoreState>());
  }
};

void restart_crypto_for_test(Process& process) { Process::TestHooks::restart_crypto(process); }

void restart_store_for_test(Process& process) { Process::TestHooks::restart_store(process); }

}  // namespace kv::jobs
