#include "jobs/process.h"

#include <chrono>

#include "billing/gateway.h"
#include "billing/mercadopago.h"

namespace kv::jobs {

Process::Process() {
  // The built-in gateway, entered here rather than by a static initialiser
  // in its own file: there is no registry to enter it in before this.
  billing::register_gateway(std::string(billing::ACTIVE_GATEWAY),
                            [] { return std::make_unique<billing::MercadoPagoGateway>(); });
}

Process::~Process() {
  scheduler_.shutdown();
  while (!scheduler_.wait_idle(std::chrono::minutes{1})) {
  }
}

void Process::restart_crypto_for_test() {
  restarted_crypto_.push(std::make_unique<crypto::CipherState>(
      crypto::CipherState::KeepSeams::From, crypto::CipherState::current()));
}

void Process::restart_store_for_test() {
  // The last connection to close checkpoints the journal. The data is then
  // the new state's, or another process's (a benchmark's server).
  store::engine().close_all();
  store::StoreState::current().release_data_lock_for_test();
  restarted_store_.push(std::make_unique<store::StoreState>());
}

}  // namespace kv::jobs
