#include "jobs/process.h"

#include <chrono>

#include "billing/gateway.h"
#include "billing/mercadopago.h"

namespace kv::jobs {

Process::Process() {
  // The built-in gateway, entered here rather than by a static initialiser
  // in its own file: there is no registry to enter it in before this.
  billing::register_gateway(std::string(billing::MERCADOPAGO_GATEWAY),
                            [] { return std::make_unique<billing::MercadoPagoGateway>(); });
}

Process::~Process() {
  scheduler_.shutdown();
  while (!scheduler_.wait_idle(std::chrono::minutes{1})) {
  }
}

}  // namespace kv::jobs
