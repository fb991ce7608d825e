// The WhatsApp transport's test hooks, on the installed TransportState; for
// tests, benchmarks and fuzz targets only (production code never includes a
// testing header).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "store/testing.h"
#include "whatsapp/cloud_provider.h"
#include "whatsapp/web_provider.h"

namespace kv::whatsapp {

// The time-outs of the web provider's calls (nullopt restores the defaults).
void set_web_provider_timeouts_for_test(std::optional<WebProvider::Timeouts> timeouts);
// The total deadlines of the Cloud API provider's calls (nullopt restores the
// defaults).
void set_cloud_provider_timeouts_for_test(std::optional<CloudProvider::Timeouts> timeouts);
// Forgets a registration (tests that registered a stand-in).
void unregister_provider_for_test(const std::string& name);
// Replaces the application's root in the service log's candidates (nullopt
// restores it).
void set_service_log_root_for_test(std::optional<std::filesystem::path> root);

}  // namespace kv::whatsapp
