/*
 * Checks pbkdf2_hmac_sha256 byte for byte against OpenSSL's own derivation, first over a grid of
 * short runs, then at 200000 iterations, and pins its two edge inputs. The random passphrase and
 * salts go to both sides alike, so a changing input can't make the comparison unstable.
 */
#include "crypto/pbkdf2.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/random.h"
#include "core/text.h"

namespace kv::crypto {
namespace {

std::string openssl_pbkdf2(const std::string& pass, const std::string& salt, uint32_t iterations,
                           size_t length) {
  std::string out(length, '\0');
  // Sizes are passed explicitly because passphrases and salts may hold NUL bytes.
  const int ok = PKCS5_PBKDF2_HMAC(pass.data(), int(pass.size()),
                                   reinterpret_cast<const unsigned char*>(salt.data()),
                                   int(salt.size()), int(iterations), EVP_sha256(), int(length),
                                   reinterpret_cast<unsigned char*>(out.data()));
  // An EXPECT, as gtest's ASSERT macros can't be used in a function that returns a value.
  EXPECT_EQ(ok, 1) << "OpenSSL refused the reference derivation";
  return out;
}

// Every combination of passphrase, salt and iteration count, with the output
// length cycling through lengths below, at and above one SHA-256 block.
TEST(Pbkdf2, MatchesOpenSslForEveryInput) {
  // The binary entry needs its explicit length: built from the pointer alone, it would end at its
  // leading NUL and be empty.
  const std::vector<std::string> passphrases = {
      "",
      "p",
      "password",
      std::string(63, 'a'),
      std::string(64, 'b'),  // exactly one HMAC block: used as is
      std::string(65, 'c'),  // longer than a block: hashed first
      std::string(200, 'd'),
      std::string("\0bin\xff\x80 ñ", 10),
      random_bytes(32),
  };
  const std::vector<std::string> salts = {"", "salt", random_bytes(16), std::string(100, 's'),
                                          std::string("\0\0\0\1", 4)};
  const std::vector<uint32_t> iterations = {1, 2, 3, 1000};
  const std::vector<size_t> lengths = {1, 16, 31, 32, 33, 64, 100};

  size_t n = 0;
  for (const std::string& pass : passphrases) {
    for (const std::string& salt : salts) {
      for (uint32_t iter : iterations) {
        // Seven lengths share no factor with four iteration counts, so over the 180 cases each
        // count meets each length.
        const size_t length = lengths[n++ % lengths.size()];
        EXPECT_EQ(hex_encode(pbkdf2_hmac_sha256(pass, salt, iter, length)),
                  hex_encode(openssl_pbkdf2(pass, salt, iter, length)))
            << "passphrase of " << pass.size() << " bytes, salt of " << salt.size() << " bytes, "
            << iter << " iterations, " << length << " bytes out";
      }
    }
  }
}

TEST(Pbkdf2, MatchesOpenSslAtTheFieldCipherCount) {
  const std::string salt = random_bytes(16);
  // One passphrase is shorter than the 64-byte HMAC block, the other longer.
  for (const std::string& pass :
       {std::string("Yx3-generated-passphrase_0123456789abcdefgh"), std::string(80, 'k')}) {
    EXPECT_EQ(hex_encode(pbkdf2_hmac_sha256(pass, salt, 200000, 32)),
              hex_encode(openssl_pbkdf2(pass, salt, 200000, 32)));
  }
}

TEST(Pbkdf2, ZeroLengthGivesNothingAndZeroIterationsAreRefused) {
  EXPECT_EQ(pbkdf2_hmac_sha256("p", "s", 10, 0), "");
  EXPECT_THROW(pbkdf2_hmac_sha256("p", "s", 0, 32), std::invalid_argument);
}

}  // namespace
}  // namespace kv::crypto
