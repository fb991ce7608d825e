/*
 * Keeps gateway factories by name in a registry that lives in the installed BillingState. Lookups
 * copy the factory out under the mutex and run it after the lock is released. Each lookup that
 * finds one builds its own gateway, so callers share no instance through the registry.
 */
#include "billing/gateway.h"

#include <fmt/format.h>

#include <mutex>

#include "billing/billing_state.h"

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
  // A name entered again replaces its earlier factory.
  r.factories[name] = std::move(factory);
  return true;
}

std::vector<std::string> gateway_names() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> names;
  // The map is ordered by key, so the names come out sorted.
  for (const auto& [name, factory] : r.factories) names.push_back(name);
  return names;
}

namespace {

GatewayFactory factory_of(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.factories.find(std::string(name));
  // An empty factory stands for an unknown name: get_gateway() throws on it,
  // is_gateway_configured() gives false.
  return it == r.factories.end() ? GatewayFactory{} : it->second;
}

}  // namespace

std::unique_ptr<BaseGateway> get_gateway(std::string_view name) {
  GatewayFactory factory = factory_of(name);
  if (!factory) throw std::logic_error(fmt::format("La pasarela {} no está registrada", name));
  return factory();
}

bool is_gateway_configured(std::string_view name, store::Session* db) {
  GatewayFactory factory = factory_of(name);
  return factory && factory()->is_configured(db);
}

std::string payment_method_label(std::string_view gateway) {
  return "online:" + std::string(gateway);
}

}  // namespace kv::billing
