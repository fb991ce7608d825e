/*
 * Reads the environment on each call; a variable set but empty counts as unset.
 */
#include "core/local_service.h"

#include <cstdlib>

namespace kv {

std::string wa_service_url() {
  if (const char* env = std::getenv("KAVORIN_WA_SERVICE_URL"); env && *env) return env;
  return "http://127.0.0.1:8283";
}

}  // namespace kv
