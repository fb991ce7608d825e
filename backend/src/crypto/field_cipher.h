// Field encryption: the value format of every encrypted column (AES-256-GCM
// under a PBKDF2-derived key, "enc::v1::" + Base64 of salt, nonce, ciphertext
// and tag) and the installation's internal passphrase, resolved once per
// process from the environment, the credential store or the passphrase file.
// Values under the internal passphrase share the salt of the current epoch
// (kept beside the database), so one derivation per process serves them all;
// every value still has its own random nonce. Every function is safe to call
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/installed.h"

namespace kv::crypto {

class CredentialStore;

// The cipher's process-wide state: the resolved passphrase and the derived
// keys, the credential store (the platform's, created on first use), the
// current epoch. jobs::Process owns it; every function below works on the
// installed instance.
class CipherState : public Installed<CipherState> {
 public:
  static constexpr const char* NAME = "crypto::CipherState";
  struct Impl;

  CipherState();
  // A fresh state, as a new process has, that keeps the credential store and
  // the epoch limit given to `from` (a test restarting the cipher).
  enum class KeepSeams { From };
  CipherState(KeepSeams, const CipherState& from);
  ~CipherState();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

inline constexpr std::string_view SENTINEL = "enc::v1::";
inline constexpr size_t SALT_LEN = 16;
inline constexpr size_t NONCE_LEN = 12;
inline constexpr size_t TAG_LEN = 16;
inline constexpr size_t KEY_LEN = 32;
inline constexpr uint32_t ITERATIONS = 200000;

inline constexpr std::string_view CREDENTIAL_SERVICE = "Kavorin Pro";
inline constexpr std::string_view CREDENTIAL_USER = "encryption_passphrase";
inline constexpr std::string_view PASSPHRASE_FILE = "secret_passphrase.txt";  // in data_dir()
inline constexpr const char* PASSPHRASE_ENV = "KAVORIN_PASSPHRASE";
// The salts of the epochs, oldest first, each with the number of encryptions
// it may already have served; in data_dir(). Not secret.
inline constexpr std::string_view EPOCH_FILE = "encryption_salts.txt";
// Encryptions under one epoch's salt (one key) before a new salt is drawn:
// random 96-bit nonces stay far from colliding.
inline constexpr uint64_t EPOCH_MAX_ENCRYPTIONS = uint64_t{1} << 20;

// A value that cannot be decrypted, or an internal passphrase that cannot be
// resolved.
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True for a non-empty text that begins with SENTINEL.
bool is_encrypted(std::string_view value);

// The encrypted form of a UTF-8 plaintext, with a fresh nonce. Under the
// internal passphrase the salt is the current epoch's; an explicit passphrase
// gets a fresh salt of its own, is used instead of the internal one and leaves
// the internal state untouched. "" gives ""; a text for which is_encrypted
// holds is returned unchanged.
std::string encrypt(std::string_view plaintext,
                    std::optional<std::string_view> passphrase = std::nullopt);
// Like encrypt, but a non-empty plaintext is always encrypted, also one that
// begins with SENTINEL: what the column codec writes.
std::string encrypt_always(std::string_view plaintext,
                           std::optional<std::string_view> passphrase = std::nullopt);

// The plain text of a stored value. "" gives ""; a value without SENTINEL is
// plain text stored before encryption and is returned unchanged. Throws
// CryptoError "Payload cifrado corrupto" for a payload shorter than salt,
// nonce and tag, and "No se pudo descifrar (¿passphrase incorrecta o dato
// corrupto?): <reason>" for any other failure.
std::string decrypt(std::string_view stored,
                    std::optional<std::string_view> passphrase = std::nullopt);

// Derives, in parallel on the available cores, the keys of the encrypted
// values among `stored` that are not cached yet (each salt once), with the
// internal passphrase. Values that are plain or malformed are ignored here and
// reported by decrypt. Never throws CryptoError.
void prefetch_keys(const std::vector<std::string>& stored);
// Replaces every value by decrypt(value), deriving the missing keys in
// parallel first. On a CryptoError the vector is left as it was.
void decrypt_all(std::vector<std::string>& values);

// True for an encrypted value whose salt is none of this installation's epoch
// salts (written one salt per value, or brought from another installation):
// reading it costs a key derivation of its own until it is encrypted again.
bool has_own_salt(std::string_view stored);

// The internal passphrase, resolved first if needed. Only the full backup
// wraps it; never log it.
std::string export_passphrase();
// Installs a new internal passphrase for the running process (the derived
// keys are discarded, a new epoch begins) and, unless KAVORIN_PASSPHRASE is set, stores it in the
// credential store, or in the passphrase file when the store refuses it.
void set_passphrase(std::string_view passphrase);

}  // namespace kv::crypto
