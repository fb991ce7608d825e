// Implementation notes
//
// Locking. One lock, cache_lock, a shared mutex. Resolving the internal
// passphrase holds it exclusively from the second look-up to the end (the
// credential store and the passphrase file are consulted under it), so two
// threads that start at once on a new installation end with one passphrase.
// set_passphrase swaps the passphrase and empties the key cache under the
// same exclusive hold. Once cached, the passphrase is read under the shared
// side, which waits only for the short exclusive holds (a swap, a key
// insertion); callers keep their own reference, so a swap never pulls a
// passphrase from under an encryption.
//
// The key cache maps (passphrase, salt) to the derived key; its id is the
// 16-byte salt followed by the passphrase bytes, which is unambiguous because
// the salt has a fixed length. It is read under the shared side. A missing key
// is derived with no lock held, because one derivation takes tens of
// milliseconds and independent values (a batch, or two request threads) must
// derive side by side; the key is then inserted under the exclusive side. Two
// threads that miss the same key at the same moment both derive it and insert
// the same bytes. A generation number, bumped whenever the cache is emptied,
// keeps a key derived before a passphrase change out of the cache after it.
//
// Keys are never evicted: one 32-byte key per distinct salt since start-up.
//
// Epochs. Every value under the internal passphrase is encrypted with the
// salt of the current epoch, so its key is derived once per process; the
// value format is unchanged and each value still decrypts by its own salt.
// The salts live in EPOCH_FILE beside the database, one line per epoch
// (Base64 salt, then the count of encryptions it may have served), the last
// line being the current epoch. The count is reserved in blocks: the file
// records the end of the block being used before any of it is handed out, so
// a crash can only overstate it. A new epoch begins when the count reaches
// the limit, when the passphrase is replaced, and when the file cannot be
// read. Earlier salts stay listed, so their values are not taken for values
// with a salt of their own. A file that cannot be written leaves the epoch in
// memory for this process (logged once). epoch_mutex guards the epoch and is
// never held while taking cache_lock.

#include "crypto/field_cipher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/logger.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>  // std::shared_lock
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "core/background_thread.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/random.h"
#include "core/shared_mutex.h"
#include "core/text.h"
#include "crypto/credential_store.h"
#include "crypto/pbkdf2.h"

namespace kv::crypto {

namespace fs = std::filesystem;

namespace {

using Key = std::array<unsigned char, KEY_LEN>;

constexpr size_t MIN_PAYLOAD = SALT_LEN + NONCE_LEN + TAG_LEN;
constexpr uint64_t EPOCH_BLOCK = 4096;
constexpr std::string_view DECRYPT_FAILED =
    "No se pudo descifrar (¿passphrase incorrecta o dato corrupto?): ";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A decryption context kept with the key it was set up for: a page of values
// under one key sets the key up once, and each value only gives its nonce.
struct OpeningContext {
  CipherCtx ctx;
  Key key{};
  bool keyed = false;
};

}  // namespace

struct CipherState::Impl {
  SharedMutex cache_lock;
  // Guarded by cache_lock.
  std::shared_ptr<const std::string> passphrase;
  std::unordered_map<std::string, Key> keys;
  uint64_t generation = 0;

  std::atomic<uint64_t> derivations{0};

  // Guarded by openings_mutex: decryption contexts not in use. A thread
  // borrows one for a value and gives it back, so there are as many as
  // threads ever decrypted at once; none belongs to a thread (a context
  // freed at a thread's exit crashed in the Windows runtime's clean-up).
  std::mutex openings_mutex;
  std::vector<std::unique_ptr<OpeningContext>> openings;

  // Guarded by store_mutex; the platform store is created on first use.
  std::mutex store_mutex;
  std::shared_ptr<CredentialStore> store;

  // Guarded by epoch_mutex.
  std::mutex epoch_mutex;
  bool epoch_loaded = false;
  fs::path epoch_file;          // where the epoch below was read from
  std::string epoch_salt;       // current
  uint64_t epoch_used = 0;      // encryptions given out under epoch_salt
  uint64_t epoch_reserved = 0;  // count recorded in the file
  std::vector<std::string> past_salts;
  bool epoch_write_warned = false;
  uint64_t epoch_limit = EPOCH_MAX_ENCRYPTIONS;
};

CipherState::CipherState() : impl_(std::make_unique<Impl>()) {}

CipherState::CipherState(KeepSeams, const CipherState& from) : CipherState() {
  Impl& old = const_cast<CipherState&>(from).impl();
  {
    std::lock_guard lock(old.store_mutex);
    impl_->store = old.store;
  }
  std::lock_guard lock(old.epoch_mutex);
  impl_->epoch_limit = old.epoch_limit;
}

CipherState::~CipherState() = default;

namespace {

using State = CipherState::Impl;

State& state() { return CipherState::current().impl(); }

constexpr NamedLogger LOG{"kavorin.crypto"};

std::shared_ptr<CredentialStore> credential_store() {
  State& s = state();
  std::lock_guard lock(s.store_mutex);
  if (!s.store) s.store = make_platform_credential_store();
  return s.store;
}

std::optional<std::string> env_passphrase() {
  const char* value = std::getenv(PASSPHRASE_ENV);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

fs::path passphrase_file() { return data_dir() / PASSPHRASE_FILE; }

std::string read_text_file(const fs::path& path) {
  try {
    return read_whole_file(path);
  } catch (const std::runtime_error& e) {
    throw CryptoError(e.what());
  }
}

// Writes the text as the whole file, readable and writable by its owner only
// (a failure to change the permissions is ignored).
void write_private_file(const fs::path& path, std::string_view text) {
  auto fail = [&](int err) {
    return CryptoError(
        fmt::format("No se pudo escribir {}: {}", path_utf8(path), std::strerror(err)));
  };
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
#ifndef _WIN32
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw fail(errno);
  (void)::fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw fail(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    throw fail(err);
  }
  if (::close(fd) != 0) throw fail(errno);
#else
  const int fd = open_private_file(path, true);
  if (fd < 0) throw fail(errno);
  const bool written =
      text.empty() || _write(fd, text.data(), unsigned(text.size())) == int(text.size());
  const int err = errno;
  const bool synced = sync_file(fd);
  if (_close(fd) != 0 || !written || !synced) throw fail(written ? errno : err);
#endif
}

// Steps after the cache and under the exclusive lock: environment, store,
// legacy file, new passphrase.
std::string resolve_passphrase() {
  if (auto env = env_passphrase()) return *env;

  const std::shared_ptr<CredentialStore> store = credential_store();
  const CredentialRead read = store->read(CREDENTIAL_SERVICE, CREDENTIAL_USER);
  if (read.status == CredentialRead::Status::Failed) {
    LOG->debug("Credential store no disponible para leer la passphrase: {}", read.reason);
  } else if (read.status == CredentialRead::Status::Found && !read.value.empty()) {
    return read.value;
  }

  const fs::path file = passphrase_file();
  std::error_code ec;
  if (fs::exists(file, ec)) {
    // An empty file holds no passphrase; it is treated as absent.
    std::string text = trim(read_text_file(file));
    if (!text.empty()) {
      const CredentialWrite moved = store->write(CREDENTIAL_SERVICE, CREDENTIAL_USER, text);
      if (moved.ok) {
        fs::remove(file, ec);
        if (!ec) {
          LOG->info("Passphrase migrada a Windows Credential Manager; archivo legacy eliminado");
        } else {
          LOG->warn(
              "Passphrase migrada a Windows Credential Manager, pero no se pudo eliminar el "
              "archivo legacy: {}",
              ec.message());
        }
      } else {
        LOG->debug("No se pudo migrar la passphrase al credential store: {}", moved.reason);
      }
      return text;
    }
  }

  std::string fresh = token_urlsafe(32);
  const CredentialWrite stored = store->write(CREDENTIAL_SERVICE, CREDENTIAL_USER, fresh);
  if (stored.ok) {
    LOG->info("Passphrase nueva generada y guardada en Windows Credential Manager");
    return fresh;
  }
  LOG->debug("No se pudo guardar la passphrase en el credential store: {}", stored.reason);
  write_private_file(file, fresh);
  LOG->warn("Credential store no disponible; passphrase guardada en {} (menos seguro)",
            file.string());
  return fresh;
}

std::shared_ptr<const std::string> internal_passphrase() {
  State& s = state();
  {
    std::shared_lock lock(s.cache_lock);
    if (s.passphrase) return s.passphrase;
  }
  std::unique_lock lock(s.cache_lock);
  if (!s.passphrase) s.passphrase = std::make_shared<const std::string>(resolve_passphrase());
  return s.passphrase;
}

std::string cache_id(std::string_view passphrase, std::string_view salt) {
  std::string id;
  id.reserve(salt.size() + passphrase.size());
  id.append(salt);
  id.append(passphrase);
  return id;
}

Key compute_key(std::string_view passphrase, std::string_view salt) {
  const std::string derived = pbkdf2_hmac_sha256(passphrase, salt, ITERATIONS, KEY_LEN);
  Key key;
  std::memcpy(key.data(), derived.data(), KEY_LEN);
  state().derivations.fetch_add(1, std::memory_order_relaxed);
  return key;
}

Key derive_key(std::string_view passphrase, std::string_view salt) {
  State& s = state();
  std::string id = cache_id(passphrase, salt);
  uint64_t generation;
  {
    std::shared_lock lock(s.cache_lock);
    if (auto it = s.keys.find(id); it != s.keys.end()) return it->second;
    generation = s.generation;
  }
  const Key key = compute_key(passphrase, salt);
  std::unique_lock lock(s.cache_lock);
  if (s.generation == generation) s.keys.emplace(std::move(id), key);
  return key;
}

// Derives keys[i] for salts[i], on up to one thread per core (half of them,
// the helpers at the lowest priority, for a background thread).
void derive_in_parallel(std::string_view passphrase, const std::vector<std::string>& salts,
                        std::vector<Key>& keys) {
  std::atomic<size_t> next{0};
  const bool background = is_background_thread();
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < salts.size();)
      keys[i] = compute_key(passphrase, salts[i]);
  };
  auto helper = [&] {
    if (background) lower_thread_priority();
    work();
  };
  const size_t cores = batch_threads();
  const size_t helpers = std::min(cores, salts.size()) - 1;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  try {
    for (size_t t = 0; t < helpers; ++t) threads.emplace_back(helper);
  } catch (const std::system_error&) {
    // Fewer helper threads: the calling thread takes the rest.
  }
  work();
  for (std::thread& t : threads) t.join();
}

// --- Epochs (guarded by epoch_mutex) ---

void epoch_begin(State& s) {
  if (!s.epoch_salt.empty()) s.past_salts.push_back(s.epoch_salt);
  s.epoch_salt = random_bytes(SALT_LEN);
  s.epoch_used = 0;
  s.epoch_reserved = 0;
}

void epoch_load(State& s) {
  s.epoch_file = data_dir() / EPOCH_FILE;
  s.epoch_salt.clear();
  s.past_salts.clear();
  s.epoch_used = s.epoch_reserved = 0;
  s.epoch_loaded = true;
  std::error_code ec;
  if (fs::exists(s.epoch_file, ec)) {
    try {
      const std::string text = read_text_file(s.epoch_file);
      size_t pos = 0;
      while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        const size_t space = line.find(' ');
        if (space == std::string_view::npos) continue;
        const std::optional<std::string> salt = base64_decode(line.substr(0, space));
        const std::string count(line.substr(space + 1));
        char* stop = nullptr;
        const unsigned long long used = std::strtoull(count.c_str(), &stop, 10);
        if (!salt || salt->size() != SALT_LEN || count.empty() || *stop != '\0') continue;
        if (!s.epoch_salt.empty()) s.past_salts.push_back(s.epoch_salt);
        s.epoch_salt = *salt;
        s.epoch_used = s.epoch_reserved = used;
      }
    } catch (const CryptoError& e) {
      LOG->warn("No se pudieron leer las sales de cifrado: {}", e.what());
    }
  }
  if (s.epoch_salt.empty()) epoch_begin(s);
}

// Records the epochs with the current one reserved up to `reserved`.
void epoch_save(State& s, uint64_t reserved) {
  std::string text;
  for (const std::string& salt : s.past_salts) text += base64_encode(salt) + " 0\n";
  text += fmt::format("{} {}\n", base64_encode(s.epoch_salt), reserved);
  // Past epochs are never used again, so their counts need not be kept.
  const fs::path tmp = s.epoch_file.string() + ".tmp";
  try {
    write_private_file(tmp, text);
    std::error_code ec;
    fs::rename(tmp, s.epoch_file, ec);
    if (ec) throw CryptoError(ec.message());
  } catch (const CryptoError& e) {
    if (!s.epoch_write_warned)
      LOG->warn("No se pudieron guardar las sales de cifrado: {}", e.what());
    s.epoch_write_warned = true;
  }
}

void epoch_ensure_current(State& s) {
  if (!s.epoch_loaded || s.epoch_file != data_dir() / EPOCH_FILE) epoch_load(s);
}

// The salt for one more encryption under the internal passphrase.
std::string epoch_take_salt() {
  State& s = state();
  std::lock_guard lock(s.epoch_mutex);
  epoch_ensure_current(s);
  if (s.epoch_used >= s.epoch_limit) epoch_begin(s);
  if (s.epoch_used >= s.epoch_reserved) {
    const uint64_t reserved = std::min(s.epoch_limit, s.epoch_used + EPOCH_BLOCK);
    epoch_save(s, reserved);
    s.epoch_reserved = reserved;
  }
  ++s.epoch_used;
  return s.epoch_salt;
}

// AES-256-GCM, fetched from the provider once: OpenSSL 3 otherwise looks
// the cipher up again at every initialisation.
const EVP_CIPHER* aes_256_gcm() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (fetched) return fetched;
#endif
  return EVP_aes_256_gcm();
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Ciphertext followed by the tag.
std::string gcm_seal(const Key& key, std::string_view nonce, std::string_view plain) {
  if (plain.size() > size_t(INT_MAX) - TAG_LEN)
    throw CryptoError("Texto demasiado largo para cifrar");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(plain.size() + TAG_LEN, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(NONCE_LEN), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes_of(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, bytes_of(plain), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(TAG_LEN), dst + plain.size()) != 1) {
    throw CryptoError("AES-256-GCM falló al cifrar");
  }
  return out;
}

// A decryption context from the cipher state's spares (a new one when none
// is spare), given back when the loan ends.
class OpeningLoan {
 public:
  OpeningLoan() : state_(state()) {
    std::lock_guard lock(state_.openings_mutex);
    if (!state_.openings.empty()) {
      context = std::move(state_.openings.back());
      state_.openings.pop_back();
    }
    if (!context) context = std::make_unique<OpeningContext>();
  }
  ~OpeningLoan() {
    std::lock_guard lock(state_.openings_mutex);
    state_.openings.push_back(std::move(context));
  }
  OpeningLoan(const OpeningLoan&) = delete;
  OpeningLoan& operator=(const OpeningLoan&) = delete;

  std::unique_ptr<OpeningContext> context;

 private:
  State& state_;
};

// The plaintext of ciphertext-and-tag, or a CryptoError with the reason.
std::string gcm_open(const Key& key, std::string_view nonce, std::string_view sealed) {
  const std::string_view body = sealed.substr(0, sealed.size() - TAG_LEN);
  const std::string_view tag = sealed.substr(sealed.size() - TAG_LEN);
  if (body.size() > size_t(INT_MAX))
    throw CryptoError(std::string(DECRYPT_FAILED) + "dato demasiado largo");
  OpeningLoan loan;
  OpeningContext& opening = *loan.context;
  if (!opening.ctx) {
    opening.ctx.reset(EVP_CIPHER_CTX_new());
    if (!opening.ctx ||
        EVP_DecryptInit_ex(opening.ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
      opening.ctx.reset();
      throw CryptoError(std::string(DECRYPT_FAILED) + "AES-256-GCM no disponible");
    }
  }
  EVP_CIPHER_CTX* ctx = opening.ctx.get();
  const bool same_key = opening.keyed && opening.key == key;
  opening.keyed = false;  // until this set-up succeeds
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int tail = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(NONCE_LEN), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, same_key ? nullptr : key.data(), bytes_of(nonce)) !=
          1)
    throw CryptoError(std::string(DECRYPT_FAILED) + "AES-256-GCM no disponible");
  opening.key = key;
  opening.keyed = true;
  if (EVP_DecryptUpdate(ctx, dst, &len, bytes_of(body), int(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(TAG_LEN),
                          const_cast<unsigned char*>(bytes_of(tag))) != 1) {
    throw CryptoError(std::string(DECRYPT_FAILED) + "AES-256-GCM no disponible");
  }
  if (EVP_DecryptFinal_ex(ctx, dst + len, &tail) != 1)
    throw CryptoError(std::string(DECRYPT_FAILED) + "la etiqueta de autenticación no coincide");
  return out;
}

// The payload of an encrypted value (salt, nonce, ciphertext, tag), or nullopt
// when its Base64 is invalid.
std::optional<std::string> payload_of(std::string_view stored) {
  return base64_decode(stored.substr(SENTINEL.size()));
}

// The salt of an encrypted value long enough to hold a payload, decoding only
// the Base64 groups that hold it (the rest is checked when it is decrypted);
// nullopt when those are not Base64.
std::optional<std::string> salt_of(std::string_view stored) {
  const std::string_view text = stored.substr(SENTINEL.size());
  if (text.size() % 4 != 0) return std::nullopt;
  const size_t pads = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  if (text.size() / 4 * 3 - pads < MIN_PAYLOAD) return std::nullopt;
  constexpr size_t SALT_CHARS = (SALT_LEN + 2) / 3 * 4;
  std::optional<std::string> head = base64_decode(text.substr(0, SALT_CHARS));
  if (head) head->resize(SALT_LEN);
  return head;
}

}  // namespace

bool is_encrypted(std::string_view value) { return !value.empty() && starts_with(value, SENTINEL); }

std::string encrypt(std::string_view plaintext, std::optional<std::string_view> passphrase) {
  if (plaintext.empty()) return "";
  if (is_encrypted(plaintext)) return std::string(plaintext);
  return encrypt_always(plaintext, passphrase);
}

std::string encrypt_always(std::string_view plaintext, std::optional<std::string_view> passphrase) {
  if (plaintext.empty()) return "";
  std::shared_ptr<const std::string> internal;
  if (!passphrase) internal = internal_passphrase();
  const std::string_view key_material = passphrase ? *passphrase : std::string_view(*internal);

  std::string payload = passphrase ? random_bytes(SALT_LEN) : epoch_take_salt();
  payload += random_bytes(NONCE_LEN);
  const std::string_view salt = std::string_view(payload).substr(0, SALT_LEN);
  const std::string_view nonce = std::string_view(payload).substr(SALT_LEN, NONCE_LEN);
  const Key key = derive_key(key_material, salt);
  payload += gcm_seal(key, nonce, plaintext);
  return std::string(SENTINEL) + base64_encode(payload);
}

std::string decrypt(std::string_view stored, std::optional<std::string_view> passphrase) {
  if (stored.empty()) return "";
  if (!is_encrypted(stored)) return std::string(stored);
  const std::optional<std::string> payload = payload_of(stored);
  if (!payload) throw CryptoError(std::string(DECRYPT_FAILED) + "Base64 inválido");
  if (payload->size() < MIN_PAYLOAD) throw CryptoError("Payload cifrado corrupto");
  const std::string_view bytes(*payload);
  const std::string_view salt = bytes.substr(0, SALT_LEN);
  const std::string_view nonce = bytes.substr(SALT_LEN, NONCE_LEN);

  Key key;
  try {
    std::shared_ptr<const std::string> internal;
    if (!passphrase) internal = internal_passphrase();
    key = derive_key(passphrase ? *passphrase : std::string_view(*internal), salt);
  } catch (const std::exception& e) {
    throw CryptoError(std::string(DECRYPT_FAILED) + e.what());
  }
  std::string plain = gcm_open(key, nonce, bytes.substr(SALT_LEN + NONCE_LEN));
  if (!is_valid_utf8(plain)) throw CryptoError(std::string(DECRYPT_FAILED) + "UTF-8 inválido");
  return plain;
}

void prefetch_keys(const std::vector<std::string>& stored) {
  std::vector<std::string> salts;
  for (const std::string& value : stored) {
    if (!is_encrypted(value)) continue;
    if (std::optional<std::string> salt = salt_of(value)) salts.push_back(std::move(*salt));
  }
  if (salts.empty()) return;

  std::shared_ptr<const std::string> passphrase;
  try {
    passphrase = internal_passphrase();
  } catch (const std::exception&) {
    return;  // decrypt reports it, value by value
  }

  // A page written under one epoch holds one salt: each distinct salt is
  // looked up once.
  std::sort(salts.begin(), salts.end());
  salts.erase(std::unique(salts.begin(), salts.end()), salts.end());
  State& s = state();
  std::vector<std::string> missing;
  uint64_t generation;
  {
    std::shared_lock lock(s.cache_lock);
    generation = s.generation;
    for (std::string& salt : salts)
      if (!s.keys.count(cache_id(*passphrase, salt))) missing.push_back(std::move(salt));
  }
  if (missing.empty()) return;

  std::vector<Key> keys(missing.size());
  derive_in_parallel(*passphrase, missing, keys);

  std::unique_lock lock(s.cache_lock);
  if (s.generation != generation) return;
  for (size_t i = 0; i < missing.size(); ++i)
    s.keys.emplace(cache_id(*passphrase, missing[i]), keys[i]);
}

void decrypt_all(std::vector<std::string>& values) {
  prefetch_keys(values);
  std::vector<std::string> plain;
  plain.reserve(values.size());
  for (const std::string& value : values) plain.push_back(decrypt(value));
  values.swap(plain);
}

bool has_own_salt(std::string_view stored) {
  if (!is_encrypted(stored)) return false;
  const std::optional<std::string> payload = payload_of(stored);
  if (!payload || payload->size() < MIN_PAYLOAD) return false;
  const std::string_view salt = std::string_view(*payload).substr(0, SALT_LEN);
  State& s = state();
  std::lock_guard lock(s.epoch_mutex);
  epoch_ensure_current(s);
  if (salt == s.epoch_salt) return false;
  return std::find(s.past_salts.begin(), s.past_salts.end(), salt) == s.past_salts.end();
}

std::string export_passphrase() { return *internal_passphrase(); }

void set_passphrase(std::string_view passphrase) {
  if (passphrase.empty()) throw CryptoError("La passphrase no puede estar vacía");
  State& s = state();
  {
    std::unique_lock lock(s.cache_lock);
    s.passphrase = std::make_shared<const std::string>(passphrase);
    s.keys.clear();
    ++s.generation;
  }
  {
    std::lock_guard lock(s.epoch_mutex);
    epoch_ensure_current(s);
    epoch_begin(s);
  }
  if (env_passphrase()) return;

  const CredentialWrite stored =
      credential_store()->write(CREDENTIAL_SERVICE, CREDENTIAL_USER, passphrase);
  if (stored.ok) return;
  LOG->debug("No se pudo guardar la passphrase en el credential store: {}", stored.reason);
  // Without the store the passphrase file keeps it for the next start.
  const fs::path file = passphrase_file();
  try {
    write_private_file(file, passphrase);
    LOG->warn("Credential store no disponible; passphrase guardada en {} (menos seguro)",
              file.string());
  } catch (const CryptoError& e) {
    LOG->warn("La passphrase restaurada solo vive en memoria: {}", e.what());
  }
}

void set_credential_store_for_test(std::shared_ptr<CredentialStore> store) {
  State& s = state();
  std::lock_guard lock(s.store_mutex);
  s.store = std::move(store);
}

void set_epoch_limit_for_test(uint64_t limit) {
  State& s = state();
  std::lock_guard lock(s.epoch_mutex);
  s.epoch_limit = limit == 0 ? EPOCH_MAX_ENCRYPTIONS : limit;
}

uint64_t key_derivations_for_test() { return state().derivations.load(); }

}  // namespace kv::crypto
