// The session token that every /api/ call carries in X-Kavorin-Token, and the
// paths that need none. The token lives in the environment variable
// KAVORIN_TOKEN, read at each use, so every reader in the process agrees.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kv::http {

inline constexpr const char* TOKEN_HEADER = "X-Kavorin-Token";
inline constexpr std::array<std::string_view, 4> AUTH_EXEMPT = {
    "/api/health", "/api/_session", "/api/webhooks/payment", "/api/webhooks/whatsapp"};

std::string get_expected_token();
// Generates a token (32 random bytes, unpadded URL-safe Base64) into the
// environment when none is set.
void ensure_session_token();
// True when the given token equals the session token (constant time).
bool token_matches(std::string_view given);
bool is_auth_exempt(std::string_view path);

}  // namespace kv::http
