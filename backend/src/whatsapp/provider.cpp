#include "whatsapp/provider.h"

// Implementation notes.
//
// The registry is a heap object that is never destroyed: delivery threads are
// detached and may still ask for a provider while the process runs its exit
// handlers. The built-in back ends are entered when the registry is first
// used, not by static initialisers in their own files, which a static
// library link would drop when nothing else names them.

#include <cstdlib>
#include <map>
#include <mutex>

#include "core/text.h"
#include "whatsapp/cloud_provider.h"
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

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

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

std::string first_chars(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t count = 0; pos < text.size() && count < n; ++count) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    size_t len = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xE  ? 3
                 : (lead >> 3) == 0x1E ? 4
                                       : 1;
    if (pos + len > text.size()) len = 1;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[pos + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    pos += len;
  }
  return std::string(text.substr(0, pos));
}

}  // namespace kv::whatsapp
