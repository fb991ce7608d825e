/*
 * Draws bytes from OpenSSL and encodes them as text where asked; a failed draw throws, so the
 * zero-filled buffer is never returned as random.
 */
#include "core/random.h"

#include <stdexcept>

#include <openssl/rand.h>

#include "core/text.h"

namespace kv {

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return out;
}

std::string token_urlsafe(size_t n) { return base64url_encode_unpadded(random_bytes(n)); }

std::string random_hex(size_t n) { return hex_encode(random_bytes(n)); }

}  // namespace kv
