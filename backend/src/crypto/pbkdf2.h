// PBKDF2-HMAC-SHA256 (RFC 8018), the key derivation behind every encrypted
// value. Gives exactly the bytes of OpenSSL's PKCS5_PBKDF2_HMAC with SHA-256,
// several times faster. A pure function, safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::crypto {

// The first `length` bytes of PBKDF2-HMAC-SHA256 of the passphrase with the
// salt over `iterations` rounds. Throws std::invalid_argument when iterations
// is 0 (the standard has no such derivation).
std::string pbkdf2_hmac_sha256(std::string_view passphrase, std::string_view salt,
                               uint32_t iterations, size_t length);

}  // namespace kv::crypto
