// The address of the local WhatsApp service. Fixed at http://127.0.0.1:8283;
// KAVORIN_WA_SERVICE_URL points it elsewhere (tests run fakes on other ports).
#pragma once

#include <string>

namespace kv {

std::string wa_service_url();

}  // namespace kv
