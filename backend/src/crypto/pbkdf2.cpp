// Implementation notes
//
// HMAC(K, m) = SHA256((K0 ^ opad) || SHA256((K0 ^ ipad) || m)). The two keyed
// pad blocks are the same for every round, so their compressed states are
// computed once. From the second round on, the message of each HMAC is one
// 32-byte digest: the inner hash is then a single 64-byte block (the
// previous U, the 0x80 marker, zeros, and the bit length of 64 + 32 bytes),
// and so is the outer one (the inner digest with the same padding). A round
// is therefore exactly two SHA-256 compressions on a prepared block, with no
// buffering, no finalisation and no allocation. OpenSSL's SHA256_Transform
// does the compression (with the CPU's SHA instructions where present); it
// is deprecated in OpenSSL 3 but remains the only public way to compress one
// block from a given state.

#include "crypto/pbkdf2.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <stdexcept>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kv::crypto {

namespace {

constexpr size_t BLOCK_LEN = 64;
constexpr size_t DIGEST_LEN = 32;

using Digest = std::array<unsigned char, DIGEST_LEN>;

// The keyed inner and outer states, after absorbing one pad block each.
struct PadStates {
  SHA256_CTX inner;
  SHA256_CTX outer;
};

PadStates make_pad_states(std::string_view key) {
  unsigned char k0[BLOCK_LEN] = {};
  if (key.size() > BLOCK_LEN) {
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), k0);
  } else if (!key.empty()) {
    std::memcpy(k0, key.data(), key.size());
  }
  unsigned char ipad[BLOCK_LEN];
  unsigned char opad[BLOCK_LEN];
  for (size_t i = 0; i < BLOCK_LEN; ++i) {
    ipad[i] = k0[i] ^ 0x36;
    opad[i] = k0[i] ^ 0x5c;
  }
  PadStates pads;
  SHA256_Init(&pads.inner);
  SHA256_Update(&pads.inner, ipad, BLOCK_LEN);
  SHA256_Init(&pads.outer);
  SHA256_Update(&pads.outer, opad, BLOCK_LEN);
  OPENSSL_cleanse(k0, sizeof k0);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  return pads;
}

// U1 = HMAC(P, S || INT(block_index)), through the general hashing path.
Digest first_round(const PadStates& pads, std::string_view salt, uint32_t block_index) {
  const unsigned char index_be[4] = {
      static_cast<unsigned char>(block_index >> 24), static_cast<unsigned char>(block_index >> 16),
      static_cast<unsigned char>(block_index >> 8), static_cast<unsigned char>(block_index)};
  Digest inner_digest;
  Digest u;
  SHA256_CTX ctx = pads.inner;
  SHA256_Update(&ctx, salt.data(), salt.size());
  SHA256_Update(&ctx, index_be, sizeof index_be);
  SHA256_Final(inner_digest.data(), &ctx);
  ctx = pads.outer;
  SHA256_Update(&ctx, inner_digest.data(), inner_digest.size());
  SHA256_Final(u.data(), &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return u;
}

void store_state_be(const SHA256_CTX& ctx, unsigned char* out) {
  for (size_t i = 0; i < 8; ++i) {
    const SHA_LONG w = ctx.h[i];
    out[4 * i] = static_cast<unsigned char>(w >> 24);
    out[4 * i + 1] = static_cast<unsigned char>(w >> 16);
    out[4 * i + 2] = static_cast<unsigned char>(w >> 8);
    out[4 * i + 3] = static_cast<unsigned char>(w);
  }
}

// T_i = U1 ^ U2 ^ ... ^ U_c for one output block.
Digest derive_block(const PadStates& pads, std::string_view salt, uint32_t iterations,
                    uint32_t block_index) {
  Digest t = first_round(pads, salt, block_index);

  // block[0..31] holds the message digest, the rest is the fixed padding of
  // a 96-byte message (one pad block plus one digest): 768 bits.
  unsigned char block[BLOCK_LEN] = {};
  std::memcpy(block, t.data(), DIGEST_LEN);
  block[DIGEST_LEN] = 0x80;
  block[BLOCK_LEN - 2] = 0x03;
  block[BLOCK_LEN - 1] = 0x00;

  SHA256_CTX work = pads.inner;
  for (uint32_t round = 1; round < iterations; ++round) {
    std::memcpy(work.h, pads.inner.h, sizeof work.h);
    SHA256_Transform(&work, block);
    store_state_be(work, block);
    std::memcpy(work.h, pads.outer.h, sizeof work.h);
    SHA256_Transform(&work, block);
    store_state_be(work, block);
    for (size_t i = 0; i < DIGEST_LEN; ++i) t[i] ^= block[i];
  }
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(&work, sizeof work);
  return t;
}

}  // namespace

std::string pbkdf2_hmac_sha256(std::string_view passphrase, std::string_view salt,
                               uint32_t iterations, size_t length) {
  if (iterations == 0) throw std::invalid_argument("PBKDF2 needs at least one iteration");
  std::string out;
  if (length == 0) return out;
  out.reserve(length);
  PadStates pads = make_pad_states(passphrase);
  for (uint32_t index = 1; out.size() < length; ++index) {
    Digest t = derive_block(pads, salt, iterations, index);
    const size_t take = std::min(DIGEST_LEN, length - out.size());
    out.append(reinterpret_cast<const char*>(t.data()), take);
    OPENSSL_cleanse(t.data(), t.size());
  }
  OPENSSL_cleanse(&pads, sizeof pads);
  return out;
}

}  // namespace kv::crypto

#pragma GCC diagnostic pop
