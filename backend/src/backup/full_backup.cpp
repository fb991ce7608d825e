#include "backup/full_backup.h"

// Implementation notes.
//
// Reading an archive trusts nothing before the end of an entry: libzip checks
// an entry's CRC only when its stream ends, so every entry is read to its end
// (and no further than its bound, whatever size the directory claims) before
// its content is used. The small entries are read and the password checked
// first, so that a mistyped password is reported without reading the whole
// database; the database entry is then read to its end too, into the staged
// file when restoring or into nothing when verifying. The canary and the
// wrapped passphrase must be in the encrypted value format: a plain text
// would "decrypt" to itself and prove nothing about the password.
//
// Staging is bounded before a byte is written: the size the archive's
// directory declares for the database must fit both a ratio to the archive's
// size (a small archive of zeros is not a backup) and the free space less the
// room of the safety copy; the stream is cut at the same bound whatever the
// directory claims. The staged file is then brought to the head schema (the
// migration runner on the staged file, without its own copy), so the running
// server never serves an older schema.
//
// Installing, with no connection open on the live file: the safety copy, then
// a checkpoint that empties the live write-ahead log into the file (so that
// deleting the log loses nothing, even if the swap then fails), then the
// journal, then the deletion of the log and shared-memory files (a log left
// beside the new file would be replayed onto it), then the rename of the
// staged file over the live one, then the passphrase, then the journal goes.
//
// The rename and the passphrase are two steps that a kill may separate, and
// a restored file read under the old passphrase has every encrypted value
// unreadable. The journal makes them one step: written (and synced) before
// the rename, it holds the restored passphrase encrypted under the one it
// replaces, and a check value under the restored one. Which passphrase the
// live file was written under is told by the staged file: it exists until the
// rename makes it the live file. So the next start (finish_interrupted_restore)
// undoes a restore whose staged file is still there (the old file and
// passphrase stand) and finishes one whose staged file is gone (it installs
// the restored passphrase; a journal that already opens under the current
// passphrase only by its check value was installed and only goes). A failure
// before the rename removes the journal before the staged file. (On Windows
// the rename is to a copy file whose pages are then copied into the live
// one: see swap_in.)

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <fmt/format.h>
#ifndef _WIN32
#include <unistd.h>
#endif
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "backup/auto_backup.h"
#include "backup/backup_state.h"
#include "backup/temp_files.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/random.h"
#include "core/text.h"
#include "crypto/field_cipher.h"
#include "store/engine.h"
#include "store/reencryption.h"
#include "store/schema.h"

namespace kv::backup {

namespace fs = std::filesystem;

namespace {

constexpr size_t CHUNK = 1 << 20;
constexpr std::string_view SQLITE_MAGIC{"SQLite format 3\0", 16};
// Salt, nonce and tag of an encrypted value.
constexpr size_t MIN_PAYLOAD = crypto::SALT_LEN + crypto::NONCE_LEN + crypto::TAG_LEN;

// What the journal's check value decrypts to under the restored passphrase.
constexpr std::string_view JOURNAL_CHECK = "kavorin-restore";

constexpr NamedLogger LOG{"kavorin.backup"};

// The seams of a restore tests set, a part of the owner's backup state.
struct RestoreSeams {
  std::mutex mutex;
  std::function<void(RestoreStep)> step_hook;  // guarded by mutex
  std::optional<std::uint64_t> free_space;     // guarded by mutex
};

RestoreSeams& seams() { return BackupState::current().part<RestoreSeams>(); }

void step(RestoreStep s) {
  std::function<void(RestoreStep)> hook;
  {
    auto& seam = seams();
    std::lock_guard lock(seam.mutex);
    hook = seam.step_hook;
  }
  if (hook) hook(s);
}

std::uint64_t free_space(const fs::path& dir) {
  {
    auto& seam = seams();
    std::lock_guard lock(seam.mutex);
    if (seam.free_space) return *seam.free_space;
  }
  std::error_code ec;
  const auto info = fs::space(dir, ec);
  return ec ? UINT64_MAX : info.available;
}

std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Where the restored database may go: at most `limit` bytes (the ratio to the
// archive), and at most `room` (the free space left for it).
struct StageBounds {
  std::uint64_t limit;
  std::uint64_t room;
  std::uint64_t reserved;  // what the room keeps free beside it
  fs::path dir;
};

[[noreturn]] void no_space(const StageBounds& b, std::uint64_t size) {
  const std::uint64_t needed_mb = (size + b.reserved + (1 << 20) - 1) >> 20;
  throw RestoreNoSpace(fmt::format(
      "No queda espacio en el disco para restaurar este respaldo: hacen falta unos {} MB libres "
      "en {}. Liberá espacio y volvé a intentarlo.",
      needed_mb, b.dir.string()));
}

std::string utc_iso_now() { return format_iso_timestamp(utcnow()) + "+00:00"; }

[[noreturn]] void corrupt() { throw RestoreError(RESTORE_CORRUPT); }

// The write-ahead log and shared-memory files SQLite keeps beside `p`.
void remove_sidecars(const fs::path& p) {
  remove_quietly(fs::path(p) += "-wal");
  remove_quietly(fs::path(p) += "-shm");
}

void remove_with_sidecars(const fs::path& p) {
  remove_quietly(p);
  remove_sidecars(p);
}

// Makes a rename inside `dir` durable (on Windows a move or a deletion is
// recorded in the folder when it returns: there is nothing to do).
void sync_dir([[maybe_unused]] const fs::path& dir) {
#ifndef _WIN32
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
#endif
}

#ifdef _WIN32
// On Windows the staged database cannot be renamed over the live file, which
// a connection holds open (a session keeps its connection between
// transactions): the swap is the staged file's rename to the copy file, and
// then its pages are copied into the live file through SQLite, in one
// transaction (every connection reads the restored data from its next
// transaction on), and the copy file goes. The copy can be made again, so a
// start that finds the journal and the copy file makes it again before it
// installs the passphrase.
fs::path restore_copy_path(const fs::path& db_path) {
  fs::path p = db_path;
  if (p.extension() == ".db") p.replace_extension();
  return p += ".db.restore_copy";
}

void copy_into_live(const fs::path& copy, const fs::path& live) {
  if (auto error = copy_database(copy, live))
    throw std::runtime_error("No se pudo reemplazar la base de datos: " + *error);
  remove_with_sidecars(copy);
}

void swap_in(const fs::path& staged, const fs::path& live) {
  std::error_code ec;
  if (!fs::exists(live, ec)) {
    replace_file(staged, live);
    return;
  }
  const fs::path copy = restore_copy_path(live);
  replace_file(staged, copy);
  copy_into_live(copy, live);
}
#endif

// --- reading an archive ------------------------------------------------------

class ArchiveReader {
 public:
  explicit ArchiveReader(const fs::path& path) {
    int error = 0;
    zip_ = zip_open(path_utf8(path).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!zip_) corrupt();
  }
  ~ArchiveReader() {
    if (zip_) zip_discard(zip_);
  }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  std::optional<zip_uint64_t> locate(const char* name) {
    const zip_int64_t index = zip_name_locate(zip_, name, 0);
    if (index < 0) return std::nullopt;
    return static_cast<zip_uint64_t>(index);
  }

  // Hands the entry's bytes to `sink` as they are decompressed, to the end of
  // the entry, where its CRC is checked. More than `limit` bytes, or any
  // read or CRC error, is a corrupt archive.
  void read(zip_uint64_t index, std::uint64_t limit,
            const std::function<void(const char*, size_t)>& sink) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, index, 0, &st) != 0) corrupt();
    if ((st.valid & ZIP_STAT_SIZE) && st.size > limit) corrupt();
    zip_file_t* file = zip_fopen_index(zip_, index, 0);
    if (!file) corrupt();
    std::vector<char> buffer(std::min<std::uint64_t>(CHUNK, limit + 1));
    std::uint64_t total = 0;
    bool ok = true;
    try {
      for (;;) {
        const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
        if (n < 0) {
          ok = false;
          break;
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > limit) {
          ok = false;
          break;
        }
        sink(buffer.data(), static_cast<size_t>(n));
      }
    } catch (...) {
      zip_fclose(file);
      throw;
    }
    if (zip_fclose(file) != 0) ok = false;
    if (!ok) corrupt();
  }

  // The uncompressed size the directory declares for the entry, if any.
  std::optional<std::uint64_t> declared_size(zip_uint64_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
      return std::nullopt;
    return st.size;
  }

  std::string read_text(zip_uint64_t index, std::uint64_t limit) {
    std::string text;
    read(index, limit, [&](const char* d, size_t n) { text.append(d, n); });
    return text;
  }

 private:
  zip_t* zip_ = nullptr;
};

// An encrypted value as the archive holds it: UTF-8 text in the value format.
std::string encrypted_value(std::string text) {
  text = trim(text);
  if (!is_valid_utf8(text) || !crypto::is_encrypted(text)) corrupt();
  const auto payload = base64_decode(std::string_view(text).substr(crypto::SENTINEL.size()));
  if (!payload || payload->size() < MIN_PAYLOAD) corrupt();
  return text;
}

struct CheckedArchive {
  Json manifest;
  std::string passphrase;
};

// Checks the whole archive and the password. The database entry goes to
// `database` (bytes as they come, after its header was checked) when given,
// within `bounds` when given: a declared size past the ratio is a corrupt
// archive, one past the room a RestoreNoSpace, both before any byte is read.
CheckedArchive check_archive(const fs::path& path, std::string_view password,
                             const std::function<void(const char*, size_t)>& database,
                             const std::optional<StageBounds>& bounds = std::nullopt) {
  ArchiveReader zip(path);
  const auto manifest_at = zip.locate(MANIFEST_ENTRY);
  const auto database_at = zip.locate(DATABASE_ENTRY);
  const auto passphrase_at = zip.locate(PASSPHRASE_ENTRY);
  const auto canary_at = zip.locate(CANARY_ENTRY);
  if (!manifest_at || !database_at || !passphrase_at || !canary_at)
    throw RestoreError(RESTORE_INCOMPLETE);

  CheckedArchive out;
  const std::string manifest_text = zip.read_text(*manifest_at, MAX_MANIFEST_ENTRY_BYTES);
  const std::string canary = encrypted_value(zip.read_text(*canary_at, MAX_SECRET_ENTRY_BYTES));
  const std::string wrapped =
      encrypted_value(zip.read_text(*passphrase_at, MAX_SECRET_ENTRY_BYTES));
  try {
    out.manifest = Json::parse(manifest_text);
  } catch (const Json::exception&) {
    corrupt();
  }
  if (!out.manifest.is_object()) corrupt();

  try {
    crypto::decrypt(canary, password);
  } catch (const crypto::CryptoError&) {
    throw RestoreError(RESTORE_WRONG_PASSWORD);
  }
  // The password is right from here on: a passphrase that does not decrypt
  // is damage.
  try {
    out.passphrase = crypto::decrypt(wrapped, password);
  } catch (const crypto::CryptoError&) {
    corrupt();
  }
  if (out.passphrase.empty()) corrupt();

  std::uint64_t limit = MAX_DATABASE_ENTRY_BYTES;
  if (bounds) {
    const auto declared = zip.declared_size(*database_at);
    if (declared && *declared > bounds->limit) corrupt();
    if (declared && *declared > bounds->room) no_space(*bounds, *declared);
    limit = std::min({limit, bounds->limit, bounds->room});
  }
  std::string header;
  zip.read(*database_at, limit, [&](const char* d, size_t n) {
    if (header.size() < SQLITE_MAGIC.size()) {
      header.append(d, std::min(n, SQLITE_MAGIC.size() - header.size()));
      if (header.size() == SQLITE_MAGIC.size() && header != SQLITE_MAGIC) corrupt();
    }
    if (database) database(d, n);
  });
  if (header != SQLITE_MAGIC) corrupt();
  return out;
}

// The staged database opens as SQLite and passes its integrity check.
bool sound_database(const fs::path& path) {
  try {
    SQLite::Database db(path_utf8(path), SQLite::OPEN_READWRITE);
    SQLite::Statement check(db, "PRAGMA integrity_check");
    if (!check.executeStep() || check.getColumn("integrity_check").getString() != "ok")
      return false;
    return !check.executeStep();
  } catch (const std::exception& e) {
    LOG->warn("Base restaurada rechazada: {}", log_safe(e.what()));
    return false;
  }
}

// --- writing an archive ------------------------------------------------------

class ArchiveWriter {
 public:
  explicit ArchiveWriter(const fs::path& path) : path_(path) {
    int error = 0;
    zip_ = zip_open(path_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip_) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, error);
      std::string why = zip_error_strerror(&ze);
      zip_error_fini(&ze);
      throw std::runtime_error(fmt::format("No se pudo crear {}: {}", path.string(), why));
    }
  }
  ~ArchiveWriter() {
    if (zip_) zip_discard(zip_);
  }
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // The text must stay alive until close().
  void add_text(const char* name, const std::string& text) {
    add(name, zip_source_buffer(zip_, text.data(), text.size(), 0));
  }
  void add_file(const char* name, const fs::path& file) {
    add(name, zip_source_file(zip_, path_utf8(file).c_str(), 0, 0));
  }
  void close() {
    if (zip_close(zip_) != 0) throw std::runtime_error(zip_strerror(zip_));
    zip_ = nullptr;
  }

 private:
  void add(const char* name, zip_source_t* source) {
    if (!source) throw std::runtime_error(zip_strerror(zip_));
    const zip_int64_t index = zip_file_add(zip_, name, source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      throw std::runtime_error(zip_strerror(zip_));
    }
    if (zip_set_file_compression(zip_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0)
      throw std::runtime_error(zip_strerror(zip_));
  }

  fs::path path_;
  zip_t* zip_ = nullptr;
};

// Writes (and syncs) the journal of an installation: the restored passphrase
// under the one it replaces, and a check value under the restored one.
void write_journal(const fs::path& journal, const std::string& restored) {
  const std::string replaced = crypto::export_passphrase();
  Json entry;
  entry["passphrase"] = crypto::encrypt_always(restored, replaced);
  entry["check"] = crypto::encrypt_always(JOURNAL_CHECK, restored);
  const std::string text = entry.dump();
  PrivateFile out(journal);
  out.write(text.data(), text.size());
  out.finish();
  sync_dir(journal.parent_path());
}

// The room beside the live database for a staged file: the free space less
// what the safety copy of the live database needs (limit left to the caller).
StageBounds stage_bounds(const fs::path& db_path) {
  StageBounds bounds;
  bounds.dir = db_path.parent_path();
  bounds.limit = 0;
  bounds.reserved =
      size_or_zero(db_path) + size_or_zero(db_path.string() + "-wal") + STAGE_SPACE_MARGIN;
  const std::uint64_t free = free_space(bounds.dir);
  bounds.room = free > bounds.reserved ? free - bounds.reserved : 0;
  return bounds;
}

// Checks the staged database and brings it to the head schema; throws
// RestoreError. Leaves no sidecars (the name changes at the swap).
void bring_to_head(const fs::path& staged) {
  if (!sound_database(staged)) corrupt();
  try {
    auto db = store::open_connection(staged);
    store::prepare_file(*db, store::UpgradeCopy::Skip);
  } catch (const std::exception& e) {
    LOG->warn("Base restaurada rechazada: no se pudo llevar al esquema actual: {}", e.what());
    throw RestoreError(RESTORE_NOT_UPGRADABLE);
  }
  remove_sidecars(staged);
}

// The first encrypted value of each encrypted column of the database at
// `path` decrypts under the current internal passphrase (a database with
// none passes).
bool opens_under_current_passphrase(const fs::path& path) {
  SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
  for (const auto& [table, column] : store::encrypted_columns()) {
    SQLite::Statement first(
        db, fmt::format("SELECT {1} AS stored FROM {0} WHERE substr({1}, 1, {2}) = ? LIMIT 1",
                        table, column, crypto::SENTINEL.size()));
    first.bind(1, std::string(crypto::SENTINEL));
    if (!first.executeStep()) continue;
    try {
      crypto::decrypt(first.getColumn("stored").getString());
    } catch (const crypto::CryptoError&) {
      return false;
    }
  }
  return true;
}

}  // namespace

void snapshot_db(const fs::path& db_path, const fs::path& dest) {
  if (auto error = copy_database(db_path, dest))
    throw std::runtime_error("No se pudo copiar la base de datos: " + *error);
}

fs::path export_full_backup(const fs::path& db_path, const fs::path& dest,
                            std::string_view password) {
  std::error_code ec;
  if (!fs::exists(db_path, ec)) throw std::runtime_error("DB no existe en " + db_path.string());

  const std::string passphrase = crypto::export_passphrase();
  Json manifest;
  manifest["version"] = FULL_BACKUP_VERSION;
  manifest["app"] = FULL_BACKUP_APP;
  manifest["exported_at"] = utc_iso_now();
  const std::string manifest_text = manifest.dump(2);
  const std::string wrapped = crypto::encrypt_always(passphrase, password);
  const std::string canary = crypto::encrypt_always(token_urlsafe(16), password);

  if (dest.has_parent_path()) fs::create_directories(dest.parent_path());
  // The snapshot sits beside the database (same disk, which has room for it).
  TempPath scratch(db_path.parent_path() / fmt::format("_snapshot_{}", random_hex(8)));
  fs::create_directories(scratch.path());
  const fs::path snapshot = scratch.path() / "snapshot.db";
  snapshot_db(db_path, snapshot);

  ArchiveWriter zip(dest);
  zip.add_text(MANIFEST_ENTRY, manifest_text);
  zip.add_file(DATABASE_ENTRY, snapshot);
  zip.add_text(PASSPHRASE_ENTRY, wrapped);
  zip.add_text(CANARY_ENTRY, canary);
  zip.close();
  fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  return dest;
}

Json verify_full_backup(const fs::path& archive, std::string_view password) {
  return check_archive(archive, password, nullptr).manifest;
}

int remove_leftover_files(const fs::path& db_path) {
  int removed = 0;
  std::error_code ec;
  const fs::path staged = staged_restore_path(db_path);
  if (fs::exists(staged, ec)) {
    remove_with_sidecars(staged);
    ++removed;
  }
  for (const auto& entry : fs::directory_iterator(db_path.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    const bool leftover = name.starts_with(EXPORT_TEMP_PREFIX) ||
                          name.starts_with(VERIFY_UPLOAD_PREFIX) ||
                          name.starts_with(RESTORE_UPLOAD_PREFIX);
    if (leftover && entry.is_regular_file(ec) && fs::remove(entry.path(), ec)) ++removed;
  }
  if (removed > 0)
    LOG->warn(
        "[Init] {} archivo(s) temporal(es) de un respaldo o restauración interrumpidos "
        "eliminado(s)",
        removed);
  return removed;
}

fs::path staged_restore_path(const fs::path& db_path) {
  fs::path p = db_path;
  if (p.extension() == ".db") p.replace_extension();
  return p += ".db.tmp_restore";
}

StagedRestore::StagedRestore(fs::path db_path, fs::path staged, std::string passphrase,
                             Json exported_at)
    : db_path_(std::move(db_path)),
      staged_(std::move(staged)),
      passphrase_(std::move(passphrase)),
      exported_at_(std::move(exported_at)) {}

StagedRestore::StagedRestore(StagedRestore&& other) noexcept
    : db_path_(std::move(other.db_path_)),
      staged_(std::exchange(other.staged_, fs::path())),
      passphrase_(std::move(other.passphrase_)),
      exported_at_(std::move(other.exported_at_)) {}

StagedRestore::~StagedRestore() {
  if (!staged_.empty()) remove_with_sidecars(staged_);
}

StagedRestore StagedRestore::stage(const fs::path& archive, const fs::path& db_path,
                                   std::string_view password) {
  const fs::path staged = staged_restore_path(db_path);
  remove_with_sidecars(staged);
  StageBounds bounds = stage_bounds(db_path);
  bounds.limit =
      std::min(MAX_DATABASE_ENTRY_BYTES,
               std::max(MIN_STAGE_ALLOWANCE, size_or_zero(archive) * MAX_STAGE_EXPANSION));
  CheckedArchive checked;
  try {
    PrivateFile out(staged);
    checked = check_archive(
        archive, password, [&](const char* d, size_t n) { out.write(d, n); }, bounds);
    out.finish();
  } catch (...) {
    remove_with_sidecars(staged);
    throw;
  }
  // From here the destructor removes the staged file on every way out.
  const Json exported_at = member_or_null(checked.manifest, "exported_at");
  StagedRestore restore(db_path, staged, std::move(checked.passphrase), exported_at);
  bring_to_head(staged);
  return restore;
}

StagedRestore StagedRestore::stage_copy(const fs::path& copy, const fs::path& db_path) {
  const fs::path staged = staged_restore_path(db_path);
  remove_with_sidecars(staged);
  StageBounds bounds = stage_bounds(db_path);
  bounds.limit = MAX_DATABASE_ENTRY_BYTES;
  const std::uint64_t size = size_or_zero(copy);
  if (size > bounds.room) no_space(bounds, size);
  if (auto error = copy_database(copy, staged)) {
    remove_with_sidecars(staged);
    LOG->warn("Copia automática rechazada ({}): {}", copy.filename().string(), *error);
    corrupt();
  }
  // From here the destructor removes the staged file on every way out.
  StagedRestore restore(db_path, staged, std::string(), Json(nullptr));
  bring_to_head(staged);
  if (!opens_under_current_passphrase(staged)) throw RestoreError(RESTORE_COPY_OTHER_KEY);
  remove_sidecars(staged);
  return restore;
}

RestoreResult StagedRestore::install() {
  if (staged_.empty()) throw std::logic_error("restauración ya instalada");
  const fs::path dir = db_path_.parent_path();
  const fs::path journal = restore_journal_path(db_path_);
  std::error_code ec;
  const bool live = fs::exists(db_path_, ec);
  step(RestoreStep::SafetyCopy);
  if (live) {
    try {
      if (!make_backup(db_path_))
        LOG->warn("Restauración: no se pudo tomar la copia de seguridad previa (ver logs)");
    } catch (const std::exception& e) {
      LOG->warn("Restauración: no se pudo tomar la copia de seguridad previa: {}", e.what());
    }
  }
  step(RestoreStep::Checkpoint);
  // Everything committed moves from the log into the file, so deleting the
  // log below loses nothing even if the swap fails.
  if (live && !store::checkpoint_wal(db_path_))
    throw std::runtime_error("La base de datos sigue en uso; no se puede reemplazar");

  step(RestoreStep::Journal);
  try {
    // Without a passphrase to install the swap alone is the step: no journal.
    if (!passphrase_.empty()) write_journal(journal, passphrase_);
    step(RestoreStep::Sidecars);
#ifdef _WIN32
    step(RestoreStep::Swap);
    swap_in(staged_, db_path_);
#else
    remove_sidecars(db_path_);
    step(RestoreStep::Swap);
    fs::rename(staged_, db_path_);
#endif
  } catch (...) {
    // The journal goes first: a journal without its staged file would be
    // taken for a finished swap.
    remove_quietly(journal);
    sync_dir(dir);
    throw;
  }
  staged_.clear();
  sync_dir(dir);

  step(RestoreStep::Passphrase);
  if (!passphrase_.empty()) crypto::set_passphrase(passphrase_);
  step(RestoreStep::Done);
  remove_quietly(journal);
  sync_dir(dir);
  if (const char* env = std::getenv(crypto::PASSPHRASE_ENV); env && *env)
    LOG->warn(
        "Restauración: {} está definida; la passphrase restaurada rige solo en este proceso. "
        "Cámbiela por la del respaldo o el próximo arranque no podrá leer los datos cifrados",
        crypto::PASSPHRASE_ENV);
  RestoreResult result{exported_at_, utc_iso_now()};
  if (passphrase_.empty())
    LOG->info("Copia automática restaurada");
  else
    LOG->info("Respaldo completo restaurado (exportado {})", exported_at_.dump());
  return result;
}

fs::path restore_journal_path(const fs::path& db_path) {
  std::string p = db_path.string();
  if (p.ends_with(".db")) p.resize(p.size() - 3);
  return p + ".db.restore_journal";
}

InterruptedRestore finish_interrupted_restore(const fs::path& db_path) {
  const fs::path journal = restore_journal_path(db_path);
  const fs::path dir = db_path.parent_path();
  std::error_code ec;
  if (!fs::exists(journal, ec)) return InterruptedRestore::None;
#ifdef _WIN32
  // Swapped, but the copy into the live file may not have been made.
  if (fs::exists(restore_copy_path(db_path), ec))
    copy_into_live(restore_copy_path(db_path), db_path);
#endif
  if (fs::exists(staged_restore_path(db_path), ec)) {
    remove_quietly(journal);
    sync_dir(dir);
    LOG->warn(
        "[Init] Una restauración se interrumpió antes de reemplazar la base de datos; se "
        "conservan los datos anteriores");
    return InterruptedRestore::Undone;
  }
  std::string restored;
  try {
    const Json entry = Json::parse(read_whole_file(journal));
    const std::string current = crypto::export_passphrase();
    try {
      restored = crypto::decrypt(entry.at("passphrase").get<std::string>(), current);
    } catch (const crypto::CryptoError&) {
      // Installed already, the journal not yet removed: it opens only by its
      // check value under the current passphrase. Otherwise this throws.
      crypto::decrypt(entry.at("check").get<std::string>(), current);
    }
  } catch (const std::exception& e) {
    LOG->error("[Init] No se pudo terminar la restauración interrumpida ({}): {}", journal.string(),
               e.what());
    return InterruptedRestore::Unfinished;
  }
  if (!restored.empty()) crypto::set_passphrase(restored);
  remove_quietly(journal);
  sync_dir(dir);
  LOG->warn("[Init] Se terminó una restauración interrumpida: rige la passphrase del respaldo");
  return InterruptedRestore::Finished;
}

void set_restore_step_hook_for_test(std::function<void(RestoreStep)> hook) {
  auto& seam = seams();
  std::lock_guard lock(seam.mutex);
  seam.step_hook = std::move(hook);
}

void set_free_space_for_test(std::optional<std::uint64_t> bytes) {
  auto& seam = seams();
  std::lock_guard lock(seam.mutex);
  seam.free_space = bytes;
}

RestoreResult apply_full_backup(const fs::path& archive, const fs::path& db_path,
                                std::string_view password) {
  return StagedRestore::stage(archive, db_path, password).install();
}

}  // namespace kv::backup
