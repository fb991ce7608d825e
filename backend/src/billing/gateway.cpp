/*
 * Keeps gateway factories by name in the installed BillingState, builds a fresh gateway from the
 * active entry, and tells whether an access token is available.
 */
#include "billing/gateway.h"

#include <cstdlib>
#include <mutex>

#include "billing/billing_state.h"
#include "store/settings.h"

namespace kv::billing {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, GatewayFactory> factories;  // guarded by mutex
};

Registry& registry() { return BillingState::current().part<Registry>(); }

}  // namespace

bool register_gateway(const std::string& name, GatewayFactory factory) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Registering a name again replaces its earlier factory.
  r.factories[name] = std::move(factory);
  return true;
}

std::unique_ptr<BaseGateway> get_active_gateway(store::Session*) {
  // The factory is copied out under the mutex and run after its release, so building a gateway
  // never holds up the registry.
  GatewayFactory factory;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.factories.find(std::string(ACTIVE_GATEWAY));
    if (it == r.factories.end())
      throw std::logic_error("La pasarela Mercado Pago no está registrada");
    factory = it->second;
  }
  return factory();
}

bool is_real_gateway_configured(store::Session* db) {
  if (db) {
    try {
      if (!store::setting_get(*db, MP_ACCESS_TOKEN_SETTING).empty()) return true;
    } catch (const std::exception&) {
      // An unreadable setting leaves the environment to decide.
    }
  }
  const char* env = std::getenv("MP_ACCESS_TOKEN");
  // A variable set to an empty string counts as no token.
  return env && *env;
}

}  // namespace kv::billing
