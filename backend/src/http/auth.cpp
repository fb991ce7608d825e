#include "http/auth.h"

#include <cstdlib>

#include <openssl/crypto.h>

#include "core/paths.h"
#include "core/random.h"

namespace kv::http {

std::string get_expected_token() {
  const char* v = std::getenv("KAVORIN_TOKEN");
  return v ? v : "";
}

void ensure_session_token() {
  if (get_expected_token().empty()) set_env("KAVORIN_TOKEN", token_urlsafe(32));
}

bool token_matches(std::string_view given) {
  const char* v = std::getenv("KAVORIN_TOKEN");
  const std::string_view expected = v ? v : "";
  if (given.empty() || expected.empty() || given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

bool is_auth_exempt(std::string_view path) {
  for (auto p : AUTH_EXEMPT)
    if (p == path) return true;
  return false;
}

}  // namespace kv::http
