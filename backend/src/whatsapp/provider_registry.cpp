#include "whatsapp/provider_registry.h"

// Implementation notes.
//
// The registry is this unit's part of the TransportState, which outlives the
// delivery threads (they are joined with messaging's state). The built-in
// back ends are entered when the registry is first used, not by static
// initialisers in their own files, which a static library link would drop
// when nothing else names them.

#include <cstdlib>
#include <map>
#include <mutex>

#include "core/text.h"
#include "whatsapp/cloud_provider.h"
#include "whatsapp/transport_state.h"
#include "whatsapp/web_provider.h"

namespace kv::whatsapp {

namespace {

constexpr std::string_view DEFAULT_PROVIDER = "web";

class Registry {
 public:
  Registry() {
    factories_.emplace(std::string(DEFAULT_PROVIDER),
                       [] { return std::make_unique<WebProvider>(); });
    factories_.emplace("cloud", [] { return std::make_unique<CloudProvider>(); });
  }

  std::optional<ProviderFactory> put(const std::string& name, ProviderFactory factory) {
    std::lock_guard lock(mutex_);
    std::optional<ProviderFactory> previous;
    if (auto it = factories_.find(name); it != factories_.end()) previous = std::move(it->second);
    factories_[name] = std::move(factory);
    return previous;
  }

  void erase(const std::string& name) {
    std::lock_guard lock(mutex_);
    factories_.erase(name);
  }

  std::optional<ProviderFactory> find(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (auto it = factories_.find(std::string(name)); it != factories_.end()) return it->second;
    return std::nullopt;
  }

 private:
  // Guarded by mutex_.
  std::mutex mutex_;
  std::map<std::string, ProviderFactory> factories_;
};

Registry& registry() { return TransportState::current().part<Registry>(); }

std::string chosen_name() {
  const char* env = std::getenv(PROVIDER_ENV);
  return to_lower_ascii(trim(env ? env : ""));
}

}  // namespace

std::optional<ProviderFactory> register_provider(const std::string& name, ProviderFactory factory) {
  return registry().put(name, std::move(factory));
}

void unregister_provider_for_test(const std::string& name) { registry().erase(name); }

std::unique_ptr<BaseProvider> create_provider(std::string_view name) {
  auto factory = registry().find(name);
  if (!factory) return nullptr;
  auto provider = (*factory)();
  if (provider) provider->name_ = std::string(name);
  return provider;
}

std::unique_ptr<BaseProvider> get_active_wa() {
  std::string name = chosen_name();
  if (name.empty()) name = DEFAULT_PROVIDER;
  if (auto provider = create_provider(name)) return provider;
  return create_provider(DEFAULT_PROVIDER);
}

bool is_cloud_active() { return chosen_name() == "cloud"; }

}  // namespace kv::whatsapp
