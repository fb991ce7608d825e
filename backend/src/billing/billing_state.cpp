#include "billing/billing_state.h"

#include "billing/gateway.h"
#include "billing/mercadopago.h"

namespace kv::billing {

// The built-in gateway is entered here rather than by a static initialiser
// in its own file: there is no state to enter it in before this one.
BillingState::BillingState() {
  register_gateway(std::string(ACTIVE_GATEWAY), [] { return std::make_unique<MercadoPagoGateway>(); });
}

}  // namespace kv::billing
