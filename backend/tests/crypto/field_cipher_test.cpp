/*
 * Tests the field cipher from the stored value up to the passphrase behind it. An independent
 * AES-256-GCM over OpenSSL pins the value format in both directions, so that the cipher is not
 * checked only against itself. The passphrase tests then follow where it comes from: environment,
 * credential store, file, or newly generated. The last groups cover batch decryption and epochs,
 * in which many values share one salt and so one key derivation. The fixture gives each test an
 * empty store and data directory, and restart() drops what is cached while keeping both.
 */
#include "crypto/field_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "core/paths.h"
#include "core/random.h"
#include "core/text.h"
#include "crypto/crypto_fixture.h"
#include "crypto/testing.h"
#include "support/owner_only.h"
#include "support/start_gate.h"

namespace kv::crypto {
namespace {

namespace fs = std::filesystem;
using testing::CryptoTest;
using Mode = testing::MemoryCredentialStore::Mode;

// The cause follows this prefix and may vary, so the tests compare only how the message begins.
const std::string DECRYPT_PREFIX =
    "No se pudo descifrar (¿passphrase incorrecta o dato corrupto?): ";

// --- An independent AES-256-GCM over OpenSSL, to check the value format. ---

std::string pkcs5_key(std::string_view pass, std::string_view salt) {
  // PBKDF2 with HMAC-SHA256 and 200000 rounds gives the 32 bytes AES-256 needs. A change to any of
  // these numbers in the cipher would make stored values unreadable, and the tests that use this
  // function would show it.
  std::string key(32, '\0');
  PKCS5_PBKDF2_HMAC(pass.data(), int(pass.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()), 200000,
                    EVP_sha256(), 32, reinterpret_cast<unsigned char*>(key.data()));
  return key;
}

// "enc::v1::" + Base64(salt, nonce, ciphertext, tag), built without the cipher
// under test.
std::string seal_with_openssl(std::string_view pass, std::string_view plain) {
  // Each call draws its own salt, so these values also stand for ones written outside any epoch in
  // the batch and epoch tests.
  const std::string salt = random_bytes(16);
  const std::string nonce = random_bytes(12);
  const std::string key = pkcs5_key(pass, salt);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // GCM adds no padding, so the ciphertext is exactly as long as the text.
  std::string ct(plain.size(), '\0');
  std::string tag(16, '\0');
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
  EVP_EncryptFinal_ex(ctx, nullptr, &len);
  // The tag exists only once the encryption has been finalized, so it cannot be fetched any
  // earlier.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(ctx);
  return "enc::v1::" + base64_encode(salt + nonce + ct + tag);
}

// The reverse of seal_with_openssl. The value must carry the prefix, whose nine characters are
// skipped without a check; nullopt stands for bad Base64, too few bytes or a tag that does not
// match.
std::optional<std::string> open_with_openssl(std::string_view pass, std::string_view value) {
  auto raw = base64_decode(value.substr(9));
  // 44 bytes are the 16 of the salt, 12 of the nonce and 16 of the tag, around an empty
  // ciphertext.
  if (!raw || raw->size() < 44) return std::nullopt;
  const std::string salt = raw->substr(0, 16);
  const std::string nonce = raw->substr(16, 12);
  // The ciphertext lies between the 28 bytes in front and the 16 of the tag: a payload of 54 bytes
  // has 10 of them, at 28 to 37.
  const std::string ct = raw->substr(28, raw->size() - 44);
  std::string tag = raw->substr(raw->size() - 16);
  const std::string key = pkcs5_key(pass, salt);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(ct.size(), '\0');
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(ct.data()), int(ct.size()));
  // The tag must be set before the final call, which is the step that compares it. Until then the
  // decrypted bytes are unverified, so they are returned only when that call succeeds.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  const bool ok = EVP_DecryptFinal_ex(ctx, nullptr, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// Gives the message of a CryptoError, or a marker that matches no expected message when nothing
// was thrown. Any other exception type passes through and fails the test.
std::string crypto_error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const CryptoError& e) {
    return e.what();
  }
  return "<no CryptoError>";
}

// --- The value format ---

using CryptoValue = CryptoTest;

TEST_F(CryptoValue, EmptyTextStaysEmptyWithoutResolvingThePassphrase) {
  EXPECT_EQ(encrypt(""), "");
  EXPECT_EQ(encrypt_always(""), "");
  EXPECT_EQ(decrypt(""), "");
  // No read of the store means the passphrase was not looked for, so empty fields cost nothing and
  // work even when no passphrase can be had.
  EXPECT_EQ(store_->reads(), 0);
}

TEST_F(CryptoValue, EncryptingAnEncryptedValueGivesItBack) {
  const std::string once = encrypt("clave-123");
  ASSERT_TRUE(is_encrypted(once));
  EXPECT_EQ(encrypt(once), once);
  // The prefix alone decides: the rest is not Base64 and still comes back unchanged. Text that a
  // user types with this prefix is therefore not encrypted either.
  EXPECT_EQ(encrypt("enc::v1::anything"), "enc::v1::anything");
}

TEST_F(CryptoValue, TextWithoutThePrefixPassesDecryptUnchanged) {
  for (const std::string plain :
       {"hola", "enc:v1:abc", "ENC::V1::abc", " enc::v1::abc", "enc::v1"}) {
    // The prefix counts only in full, in lower case and at the very start; a leading space or a
    // missing last "::" makes the value plain text.
    EXPECT_FALSE(is_encrypted(plain)) << plain;
    EXPECT_EQ(decrypt(plain), plain);
  }
  EXPECT_EQ(store_->reads(), 0);
}

TEST_F(CryptoValue, TwoEncryptionsDifferAndBothDecrypt) {
  for (const std::string& plain :
       {std::string("a"), std::string("Contraseña ñandú 🔐"), std::string("línea\nsegunda\tcon tab"),
        std::string(5000, 'x')}) {
    const std::string first = encrypt(plain);
    const std::string second = encrypt(plain);
    // Both values may share a salt, so it is the fresh nonce that makes them differ.
    EXPECT_NE(first, second);
    EXPECT_EQ(decrypt(first), plain);
    EXPECT_EQ(decrypt(second), plain);
  }
}

TEST_F(CryptoValue, ValueIsSaltNonceCiphertextTagUnderPbkdf2Key) {
  const std::string plain = "token-ÄÖÜ";
  const std::string value = encrypt(plain, "respaldo");
  ASSERT_EQ(value.rfind("enc::v1::", 0), 0u);
  auto raw = base64_decode(value.substr(9));
  ASSERT_TRUE(raw) << "not standard padded Base64: " << value;
  // Worked out for this text: 6 ASCII bytes and three letters of two bytes each make 12, so the
  // payload is 16 + 12 + 12 + 16 = 56 bytes.
  EXPECT_EQ(raw->size(), 16 + 12 + plain.size() + 16);
  EXPECT_EQ(open_with_openssl("respaldo", value), plain);
  // And the other way: a value built elsewhere in this format reads.
  EXPECT_EQ(decrypt(seal_with_openssl("respaldo", "desde fuera"), "respaldo"), "desde fuera");
}

TEST_F(CryptoValue, ExplicitPassphraseLeavesInternalStateUntouched) {
  const std::string value = encrypt("dato", "otra-clave");
  EXPECT_EQ(decrypt(value, "otra-clave"), "dato");
  // An explicit passphrase must not resolve, create or store the internal one, as a backup may be
  // read before this installation has any.
  EXPECT_EQ(store_->reads(), 0);
  EXPECT_FALSE(stored_entry());
  EXPECT_FALSE(fs::exists(passphrase_file()));
  // The internal passphrase is another one, so the value does not read with it.
  EXPECT_EQ(crypto_error_of([&] { decrypt(value); }).rfind(DECRYPT_PREFIX, 0), 0u);
}

TEST_F(CryptoValue, WrongPassphraseFails) {
  const std::string value = encrypt("secreto", "uno");
  const std::string message = crypto_error_of([&] { decrypt(value, "dos"); });
  EXPECT_EQ(message.rfind(DECRYPT_PREFIX, 0), 0u) << message;
  EXPECT_EQ(decrypt(value, "uno"), "secreto");
}

TEST_F(CryptoValue, DamagedValuesFailWithTheirMessage) {
  const std::string good = encrypt("secreto", "pw");
  const std::string other_key = encrypt("otro secreto", "otra");
  const std::string raw = *base64_decode(good.substr(9));
  std::string flipped = raw;
  // The ciphertext starts at 28 and "secreto" fills 28 to 34, so this changes its third byte while
  // salt, nonce and tag stay intact.
  flipped[30] ^= 0x01;  // a ciphertext byte
  // One byte less still leaves more than 44, so the value is not refused for its length. The last
  // 16 bytes are now taken one position earlier, and the tag check fails.
  const std::string no_tag_byte = raw.substr(0, raw.size() - 1);

  struct Case {
    const char* name;
    std::string value;
    std::string message;  // exact, or the prefix when it ends with ": "
  };
  // Payloads under 44 bytes are refused by length with their own message; from 44 on, the failure
  // comes from the decryption. The last row decrypts with a matching tag and is refused because
  // its text is not UTF-8.
  const std::vector<Case> cases = {
      {"prefix only", "enc::v1::", "Payload cifrado corrupto"},
      {"one byte", "enc::v1::" + base64_encode("x"), "Payload cifrado corrupto"},
      {"43 bytes", "enc::v1::" + base64_encode(random_bytes(43)), "Payload cifrado corrupto"},
      {"not Base64", "enc::v1::***", DECRYPT_PREFIX},
      {"Base64 cut short", good.substr(0, good.size() - 1), DECRYPT_PREFIX},
      {"44 random bytes", "enc::v1::" + base64_encode(random_bytes(44)), DECRYPT_PREFIX},
      {"flipped ciphertext", "enc::v1::" + base64_encode(flipped), DECRYPT_PREFIX},
      {"truncated tag", "enc::v1::" + base64_encode(no_tag_byte), DECRYPT_PREFIX},
      {"invalid UTF-8", seal_with_openssl("pw", "\xff\xfe ok"), DECRYPT_PREFIX},
  };
  for (const Case& c : cases) {
    const std::string message = crypto_error_of([&] { decrypt(c.value, "pw"); });
    if (c.message.ends_with(": "))
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << ": " << message;
    else
      EXPECT_EQ(message, c.message) << c.name;
    // A failure leaves nothing behind for the next values on this thread,
    // under another key or the same one.
    EXPECT_EQ(decrypt(other_key, "otra"), "otro secreto") << "after " << c.name;
    // Reading with another key first and then with the same one shows that a failed tag check
    // spoils neither a cipher state kept between calls nor a cached key.
    EXPECT_EQ(decrypt(good, "pw"), "secreto") << "after " << c.name;
  }
}

// --- The internal passphrase ---

using CryptoPassphrase = CryptoTest;

TEST_F(CryptoPassphrase, FirstStartGeneratesAndStoresItAndTheNextStartReadsIt) {
  const std::string first = export_passphrase();
  // 43 characters are what 32 bytes take in URL-safe Base64 without padding.
  EXPECT_EQ(first.size(), 43u);
  EXPECT_EQ(
      first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(stored_entry(), first);
  EXPECT_FALSE(fs::exists(passphrase_file()));
  const std::string value = encrypt("dato");

  restart();
  EXPECT_EQ(export_passphrase(), first);
  EXPECT_EQ(decrypt(value), "dato");
  // A single write over both starts: the second one found the entry and did not store it again.
  EXPECT_EQ(store_->writes(), 1);
}

// All three sources hold a different text, so the result shows which one wins. The others must
// stay as they are, since they apply again once the variable is gone.
TEST_F(CryptoPassphrase, EnvironmentWinsAndIsNeverStored) {
  store_->put("Kavorin Pro", "encryption_passphrase", "de-la-tienda");
  write_passphrase_file("del-archivo");
  kv::set_env(PASSPHRASE_ENV, "del-entorno");
  EXPECT_EQ(export_passphrase(), "del-entorno");
  EXPECT_EQ(stored_entry(), "de-la-tienda");
  EXPECT_EQ(read_passphrase_file(), "del-archivo");
}

TEST_F(CryptoPassphrase, StoreEntryWinsOverTheFile) {
  store_->put("Kavorin Pro", "encryption_passphrase", "de-la-tienda");
  write_passphrase_file("del-archivo");
  EXPECT_EQ(export_passphrase(), "de-la-tienda");
  EXPECT_EQ(read_passphrase_file(), "del-archivo");
}

// Taking the empty entry as a passphrase would encrypt under an empty key text, so a new one is
// generated and replaces it.
TEST_F(CryptoPassphrase, EmptyStoreEntryCountsAsNone) {
  store_->put("Kavorin Pro", "encryption_passphrase", "");
  const std::string passphrase = export_passphrase();
  EXPECT_EQ(passphrase.size(), 43u);
  EXPECT_EQ(stored_entry(), passphrase);
}

TEST_F(CryptoPassphrase, LegacyFileMovesIntoWritableStoreAndIsDeleted) {
  const std::string before = encrypt("escrito antes", "legado-123");
  // White space and line ends around the text are not part of the passphrase; the value encrypted
  // under the bare "legado-123" reads only if they are trimmed.
  write_passphrase_file("  legado-123\r\n");
  EXPECT_EQ(export_passphrase(), "legado-123");
  EXPECT_EQ(stored_entry(), "legado-123");
  // The file goes only after the store has the passphrase; the next test checks that it stays when
  // the store refuses.
  EXPECT_FALSE(fs::exists(passphrase_file()));
  EXPECT_EQ(decrypt(before), "escrito antes");

  restart();
  EXPECT_EQ(decrypt(before), "escrito antes");
}

TEST_F(CryptoPassphrase, LegacyFileStaysWhenTheStoreCannotTakeIt) {
  for (Mode mode : {Mode::RefusesWrites, Mode::Unreachable}) {
    store_->set_mode(mode);
    // Without a restart the second mode would be answered from the passphrase already resolved in
    // the first.
    restart();
    write_passphrase_file("legado\n");
    EXPECT_EQ(export_passphrase(), "legado");
    EXPECT_EQ(read_passphrase_file(), "legado\n");
    EXPECT_FALSE(stored_entry());
  }
}

TEST_F(CryptoPassphrase, StoreThatRefusesWritesLeavesAnOwnerOnlyFileReadAtTheNextStart) {
  for (Mode mode : {Mode::RefusesWrites, Mode::Unreachable}) {
    store_->set_mode(mode);
    restart();
    // The first mode leaves its file behind; it has to go so that the second mode generates a
    // passphrase of its own.
    fs::remove(passphrase_file());
    const std::string passphrase = export_passphrase();
    const std::string value = encrypt("dato");
    ASSERT_TRUE(fs::exists(passphrase_file()));
    KV_SKIP_ACCESS_CHECKS_UNDER_WINE();
    EXPECT_TRUE(kv::testing::owner_only(passphrase_file()));
    EXPECT_EQ(read_passphrase_file(), passphrase);
    EXPECT_FALSE(stored_entry());

    restart();
    EXPECT_EQ(export_passphrase(), passphrase);
    EXPECT_EQ(decrypt(value), "dato");
  }
}

TEST_F(CryptoPassphrase, UnreadableFileFailsAndIsTriedAgain) {
  // A directory in place of the file: it exists but cannot be read as text.
  fs::create_directories(passphrase_file());
  // A file that exists but cannot be read must stop the resolution. Generating a new passphrase
  // instead would leave the values written under the old one unreadable.
  EXPECT_THROW(export_passphrase(), CryptoError);
  EXPECT_EQ(crypto_error_of([] { decrypt(encrypt("x", "otra")); }).rfind(DECRYPT_PREFIX, 0), 0u);
  EXPECT_FALSE(stored_entry());

  fs::remove(passphrase_file());
  // The failure is not remembered: once the obstacle is gone, the same process resolves the
  // passphrase without a restart.
  EXPECT_EQ(export_passphrase().size(), 43u);
  EXPECT_EQ(stored_entry(), export_passphrase());
}

TEST_F(CryptoPassphrase, ConcurrentFirstUseYieldsOnePassphrase) {
  // A slow store widens the window in which a second resolution could start.
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  // The callback runs inside each read of the store and records how many threads were there at
  // once.
  store_->set_on_read([&] {
    const int now = ++inside;
    int seen = most_inside.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, and the loop ends when
    // this thread's count is stored or another has stored one at least as high.
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --inside;
  });

  constexpr int THREADS = 8;
  kv::testing::StartGate start(THREADS);
  std::vector<std::string> values(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      // All threads wait here until the last has arrived, so that their first uses of the
      // passphrase collide.
      start.arrive_and_wait();
      // Each thread writes only its own element of a vector that no longer changes size, so no
      // lock is needed.
      values[i] = encrypt("hilo " + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(most_inside.load(), 1);
  // Both counts are checked before the restart, after which the store is read again.
  EXPECT_EQ(store_->reads(), 1);
  EXPECT_EQ(store_->writes(), 1);
  restart();
  // If two passphrases had been generated, only the values under the stored one would still read.
  for (int i = 0; i < THREADS; ++i) EXPECT_EQ(decrypt(values[i]), "hilo " + std::to_string(i));
}

TEST_F(CryptoPassphrase, SetPassphraseReplacesItForThisAndLaterStarts) {
  const std::string old_value = encrypt("viejo");
  set_passphrase("restaurada-1");
  EXPECT_EQ(export_passphrase(), "restaurada-1");
  EXPECT_EQ(stored_entry(), "restaurada-1");
  // Nothing is re-encrypted by the change, so a value from before it no longer reads with the
  // internal passphrase.
  EXPECT_THROW(decrypt(old_value), CryptoError);
  const std::string new_value = encrypt("nuevo");

  restart();
  EXPECT_EQ(decrypt(new_value), "nuevo");
}

TEST_F(CryptoPassphrase, SetPassphraseWithEnvironmentChangesOnlyThisProcess) {
  kv::set_env(PASSPHRASE_ENV, "del-entorno");
  set_passphrase("restaurada");
  EXPECT_EQ(export_passphrase(), "restaurada");
  EXPECT_FALSE(stored_entry());
  EXPECT_FALSE(fs::exists(passphrase_file()));
  // The environment wins at every start, so storing the new passphrase would have no effect then;
  // the process keeps it in memory, and a restart goes back to the variable.
  restart();
  EXPECT_EQ(export_passphrase(), "del-entorno");
}

TEST_F(CryptoPassphrase, SetPassphraseWithoutWritableStoreKeepsItInTheOwnerOnlyFile) {
  store_->set_mode(Mode::Unreachable);
  write_passphrase_file("anterior");
  set_passphrase("restaurada");
  // The old text is replaced, not kept beside the new one; otherwise the next start would read the
  // earlier passphrase.
  EXPECT_EQ(read_passphrase_file(), "restaurada");
  KV_SKIP_ACCESS_CHECKS_UNDER_WINE();
  EXPECT_TRUE(kv::testing::owner_only(passphrase_file()));
  restart();
  EXPECT_EQ(export_passphrase(), "restaurada");
}

TEST_F(CryptoPassphrase, EmptyPassphraseIsRefused) {
  const std::string current = export_passphrase();
  // The refusal must come before any change, so the passphrase in use is the same afterwards.
  EXPECT_THROW(set_passphrase(""), CryptoError);
  EXPECT_EQ(export_passphrase(), current);
}

// --- What resolution logs ---

// Captures the lines of the "kavorin.crypto" logger as "level|message".
class CryptoLog : public CryptoTest {
 protected:
  void SetUp() override {
    CryptoTest::SetUp();
    logger_ = kv::logger("kavorin.crypto");
    saved_level_ = logger_->level();
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
    sink_->set_formatter(  // lines end in "\n" on every system
        std::make_unique<spdlog::pattern_formatter>("%l|%v", spdlog::pattern_time_type::local,
                                                    "\n"));
    logger_->sinks().push_back(sink_);
    // The logger is shared by the process and may be set to a higher level; lowered to debug, it
    // lets a leaked passphrase show at that level too.
    logger_->set_level(spdlog::level::debug);
  }
  // The sink writes into a stream owned by this fixture, so it must leave the shared logger before
  // the fixture is destroyed. It is found by pointer, and the logger's other sinks stay.
  void TearDown() override {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(saved_level_);
    CryptoTest::TearDown();
  }
  std::string lines() const { return lines_.str(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum saved_level_{};
  std::ostringstream lines_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// An ending that begins with "|" has to match the whole message, because that bar is the one after
// the level: "|Passphrase nueva" would not match "info|x Passphrase nueva". Without the bar only
// the end of the line counts.
bool has_line(const std::string& logged, const std::string& level, const std::string& ending) {
  for (const std::string& line : split(logged, '\n')) {
    if (line.starts_with(level + "|") && line.ends_with(ending)) return true;
  }
  return false;
}

TEST_F(CryptoLog, EachResolutionLogsItsLineAndNeverThePassphrase) {
  struct Case {
    const char* name;
    Mode mode;
    const char* legacy_file;  // nullptr: none
    const char* level;
    std::string ending;  // the end of the line, or all of its message
  };
  const std::vector<Case> cases = {
      {"new, stored", Mode::Working, nullptr, "info",
       "|Passphrase nueva generada y guardada en Windows Credential Manager"},
      {"legacy, moved", Mode::Working, "legado-xyz", "info",
       "|Passphrase migrada a Windows Credential Manager; archivo legacy eliminado"},
      {"new, file fallback", Mode::RefusesWrites, nullptr, "warning",
       "passphrase guardada en " + (kv::data_dir() / "secret_passphrase.txt").string() +
           " (menos seguro)"},
  };
  for (const Case& c : cases) {
    store_ = std::make_shared<testing::MemoryCredentialStore>(c.mode);
    set_credential_store_for_test(store_);
    restart();
    fs::remove(passphrase_file());
    if (c.legacy_file) write_passphrase_file(c.legacy_file);
    // The stream collects the lines of all cases, so each case looks only at what was added after
    // this point.
    const size_t before = lines().size();
    const std::string passphrase = export_passphrase();
    const std::string logged = lines().substr(before);
    EXPECT_TRUE(has_line(logged, c.level, c.ending)) << c.name << ":\n" << logged;
    // Searches everything logged by this resolution, not just the expected line.
    EXPECT_EQ(logged.find(passphrase), std::string::npos) << c.name << ":\n" << logged;
  }
}

// --- Reading many values at once ---

using CryptoBatch = CryptoTest;

TEST_F(CryptoBatch, DecryptAllGivesWhatDecryptGivesDerivingEachSaltOnce) {
  // Values with a salt each, as written before epochs.
  const std::string pass = export_passphrase();
  const std::string uno = seal_with_openssl(pass, "uno");
  std::vector<std::string> values = {
      "plano", "", uno, seal_with_openssl(pass, "dos"), uno, seal_with_openssl(pass, "tres")};
  // Drops cached keys and starts the derivation count from zero, so that the numbers below belong
  // to decrypt_all.
  restart();

  decrypt_all(values);
  EXPECT_EQ(values, (std::vector<std::string>{"plano", "", "uno", "dos", "uno", "tres"}));
  // Four encrypted values carry three different salts, as "uno" appears twice; plain and empty
  // texts need no key.
  EXPECT_EQ(key_derivations_for_test(), 3u);
  EXPECT_EQ(decrypt(uno), "uno");
  // The single decrypt finds the key that the batch derived, so the count stays at 3.
  EXPECT_EQ(key_derivations_for_test(), 3u);
}

TEST_F(CryptoBatch, FailureLeavesTheValuesAsTheyWere) {
  const std::vector<std::string> before = {encrypt("uno"), "enc::v1::"};
  std::vector<std::string> values = before;
  EXPECT_EQ(crypto_error_of([&] { decrypt_all(values); }), "Payload cifrado corrupto");
  // The first value could be decrypted, yet it stays encrypted too: a caller gets all results or
  // none, and no mix of both.
  EXPECT_EQ(values, before);
}

TEST_F(CryptoBatch, PrefetchIgnoresPlainAndMalformedValues) {
  // The last value has 60 characters, the length of 45 bytes, so a check of length alone would let
  // it through. Its first 24 characters, where the salt lies, are not Base64, and no key may be
  // derived from them.
  prefetch_keys(
      {"plano", "", "enc::v1::***", "enc::v1::", "enc::v1::" + base64_encode("corto"),
       "enc::v1::" + base64_encode(random_bytes(43)),  // one byte short of a payload
       "enc::v1::" + std::string(24, '*') + base64_encode(random_bytes(33)).substr(0, 36)});
  EXPECT_EQ(key_derivations_for_test(), 0u);
  EXPECT_EQ(store_->reads(), 0);
}

TEST_F(CryptoBatch, KeysDerivedBeforeAPassphraseChangeAreDiscarded) {
  const std::string value = encrypt("dato");
  const std::string old_passphrase = export_passphrase();
  set_passphrase("nueva");
  const uint64_t before = key_derivations_for_test();
  EXPECT_EQ(decrypt(value, old_passphrase), "dato");
  // The key for this salt and passphrase had been derived before the change. One more derivation
  // shows that it was dropped; a key still in the cache would leave the count as it was.
  EXPECT_EQ(key_derivations_for_test(), before + 1);
}

// --- Epochs: one salt for many values ---

std::string salt_of(const std::string& value) {
  // Takes only a well-formed encrypted value: the Base64 result is used without a check. The salt
  // is the first 16 bytes of the payload, and nonce_of reads the 12 after it.
  return base64_decode(value.substr(9))->substr(0, 16);
}
std::string nonce_of(const std::string& value) {
  return base64_decode(value.substr(9))->substr(16, 12);
}

class CryptoEpoch : public CryptoTest {
 protected:
  void TearDown() override {
    // The limit is not tied to a fixture, so a small one set by a test would otherwise carry over
    // to the tests after it.
    set_epoch_limit_for_test(0);
    CryptoTest::TearDown();
  }
};

TEST_F(CryptoEpoch, OneDerivationServesEveryValueAndTheNextStartKeepsTheSalt) {
  std::vector<std::string> values;
  for (int i = 0; i < 40; ++i) values.push_back(encrypt("valor " + std::to_string(i)));
  EXPECT_EQ(key_derivations_for_test(), 1u);
  std::set<std::string> nonces;
  for (const std::string& v : values) {
    EXPECT_EQ(salt_of(v), salt_of(values[0]));
    nonces.insert(nonce_of(v));
  }
  // Under a shared salt all values have the same key, and GCM does not tolerate a nonce used twice
  // with one key. The nonces must therefore all differ.
  EXPECT_EQ(nonces.size(), values.size());
  // Each value still opens by the format's own rule, with no knowledge of epochs.
  EXPECT_EQ(open_with_openssl(export_passphrase(), values[7]), "valor 7");

  restart();
  for (int i = 0; i < 40; ++i) EXPECT_EQ(decrypt(values[i]), "valor " + std::to_string(i));
  EXPECT_EQ(salt_of(encrypt("después")), salt_of(values[0]));
  // The restart set the count to zero, and 40 reads plus one write needed one derivation, because
  // the salt was taken up again from the epoch file.
  EXPECT_EQ(key_derivations_for_test(), 1u);
  EXPECT_TRUE(fs::exists(kv::data_dir() / EPOCH_FILE));
}

TEST_F(CryptoEpoch, NoSaltServesMoreThanTheLimitAlsoAcrossRestarts) {
  // Two values are written before the restart and seven after it. If the count began again at each
  // start, the first salt could serve five.
  set_epoch_limit_for_test(3);
  std::vector<std::string> values;
  for (int i = 0; i < 2; ++i) values.push_back(encrypt("antes " + std::to_string(i)));
  restart();
  for (int i = 0; i < 7; ++i) values.push_back(encrypt("después " + std::to_string(i)));
  std::map<std::string, int> uses;
  for (const std::string& v : values) ++uses[salt_of(v)];
  // Nine values with at most three to a salt need at least three salts. More are allowed, as an
  // epoch may end before it is full.
  EXPECT_GE(uses.size(), 3u);
  for (const auto& [salt, n] : uses) EXPECT_LE(n, 3);
  for (const std::string& v : values) {
    // Salts of finished epochs must still be known as such, not only the one in use.
    EXPECT_FALSE(has_own_salt(v));
    EXPECT_FALSE(decrypt(v).empty());
  }
}

TEST_F(CryptoEpoch, PassphraseChangeBeginsANewEpochAndEarlierSaltsStayKnown) {
  const std::string before = encrypt("antes");
  set_passphrase("restaurada");
  const std::string after = encrypt("después");
  EXPECT_NE(salt_of(before), salt_of(after));
  restart();
  // The earlier salt is recognized after a restart, so it is kept on disk next to the new one,
  // even though the internal passphrase no longer opens that value.
  EXPECT_FALSE(has_own_salt(before));
  EXPECT_FALSE(has_own_salt(after));
  EXPECT_EQ(decrypt(after), "después");
}

TEST_F(CryptoEpoch, ValuesWithASaltOfTheirOwnAreToldApart) {
  const std::string pass = export_passphrase();
  struct Case {
    const char* name;
    std::string value;
    bool own;
  };
  // Only an encrypted, well-formed value whose salt belongs to no epoch counts as having its own.
  // An explicit passphrase does not use the epoch salt, so its values count as well.
  const std::vector<Case> cases = {
      {"written one salt per value", seal_with_openssl(pass, "viejo"), true},
      {"under an explicit passphrase", encrypt("respaldo", "otra"), true},
      {"current epoch", encrypt("nuevo"), false},
      {"plain text", "plano", false},
      {"empty", "", false},
      {"malformed", "enc::v1::***", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_own_salt(c.value), c.own) << c.name;
  restart();
  // The same answers are expected when the known salts have to come from the file and not from
  // memory.
  for (const Case& c : cases) EXPECT_EQ(has_own_salt(c.value), c.own) << c.name << " (restart)";
}

TEST_F(CryptoEpoch, DamagedSaltFileBeginsANewEpochAndOldValuesStillRead) {
  const std::string before = encrypt("antes");
  restart();
  std::ofstream(kv::data_dir() / EPOCH_FILE, std::ios::trunc) << "no es una sal\n";
  const std::string after = encrypt("después");
  EXPECT_NE(salt_of(before), salt_of(after));
  // The old value carries its salt within itself, so losing the file costs one more derivation and
  // no data.
  EXPECT_EQ(decrypt(before), "antes");
  EXPECT_EQ(decrypt(after), "después");
}

}  // namespace
}  // namespace kv::crypto
