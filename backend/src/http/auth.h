// The session token that every /api/ call carries in X-Kavorin-Token, and the
// paths that need none. The server holds its token from its construction
// (http::App); the program reads KAVORIN_TOKEN once at start-up, before any
// other thread runs, and nothing writes the environment afterwards.
// Thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kv::http {

inline constexpr const char* TOKEN_HEADER = "X-Kavorin-Token";
inline constexpr const char* TOKEN_ENV = "KAVORIN_TOKEN";
inline constexpr std::array<std::string_view, 4> AUTH_EXEMPT = {
    "/api/health", "/api/_session", "/api/webhooks/payment", "/api/webhooks/whatsapp"};

// A new token: 32 random bytes, unpadded URL-safe Base64.
std::string new_session_token();
// KAVORIN_TOKEN as the program was started with it; nullopt when unset or
// empty. Read at start-up only.
std::optional<std::string> session_token_from_environment();
// True when `given` equals the non-empty `expected` token (constant time).
bool token_matches(std::string_view expected, std::string_view given);
bool is_auth_exempt(std::string_view path);

}  // namespace kv::http
