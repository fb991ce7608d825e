// Cryptographically secure random values (OpenSSL RAND_bytes). Thread-safe.
#pragma once

#include <string>

namespace kv {

std::string random_bytes(size_t n);
// n random bytes in unpadded URL-safe Base64 (32 bytes give 43 characters).
std::string token_urlsafe(size_t n = 32);
// n random bytes as 2n lower-case hexadecimal digits.
std::string random_hex(size_t n);

}  // namespace kv
