// The registry of WhatsApp back ends, which picks the active one from
// KAVORIN_WA_PROVIDER on every call. Thread-safe; it lives until the process
// ends (delivery threads may outlive main).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "whatsapp/provider.h"

namespace kv::whatsapp {

inline constexpr const char* PROVIDER_ENV = "KAVORIN_WA_PROVIDER";

using ProviderFactory = std::function<std::unique_ptr<BaseProvider>()>;

// Records a provider under a name; registering a name again replaces the
// earlier entry, which is given back. "web" and "cloud" are registered from
// the start.
std::optional<ProviderFactory> register_provider(const std::string& name, ProviderFactory factory);

// A new provider of that registered name, named after it; null when the name
// is not registered.
std::unique_ptr<BaseProvider> create_provider(std::string_view name);

// The provider KAVORIN_WA_PROVIDER chooses (trimmed, lower-cased; absent or
// empty means "web"); a name that is not registered falls back to "web".
std::unique_ptr<BaseProvider> get_active_wa();
// True exactly when KAVORIN_WA_PROVIDER, trimmed and lower-cased, is "cloud".
bool is_cloud_active();

}  // namespace kv::whatsapp
