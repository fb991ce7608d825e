/*
 * Creates, reads and compares the session token; App's pre-routing hook asks token_matches only
 * for /api/ paths that is_auth_exempt does not list.
 */
#include "http/auth.h"

#include <cstdlib>

#include <openssl/crypto.h>

#include "core/random.h"

namespace kv::http {

std::string new_session_token() { return token_urlsafe(32); }

std::optional<std::string> session_token_from_environment() {
  const char* v = std::getenv(TOKEN_ENV);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool token_matches(std::string_view expected, std::string_view given) {
  // Equal sizes are required first, since CRYPTO_memcmp reads expected.size() bytes from both.
  if (given.empty() || expected.empty() || given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

bool is_auth_exempt(std::string_view path) {
  for (auto p : AUTH_EXEMPT)
    if (p == path) return true;
  return false;
}

}  // namespace kv::http
