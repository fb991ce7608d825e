// The full backup: one portable ZIP archive (".kavorinbak") holding a
// consistent copy of the database and the internal passphrase, the latter
// encrypted under a backup password the user chooses, so that the data,
// encrypted columns included, can be restored on any computer. Export,
// verification and the restore itself. Export and verification may run from
// any thread at any time; a restore replaces the live database file and must
// run alone, with the database quiesced by its caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kv::backup {

inline constexpr int FULL_BACKUP_VERSION = 1;
inline constexpr std::string_view FULL_BACKUP_APP = "Kavorin Pro";
inline constexpr std::string_view FULL_BACKUP_EXTENSION = ".kavorinbak";

// The archive's entries, in the order they are written.
inline constexpr const char* MANIFEST_ENTRY = "manifest.json";
inline constexpr const char* DATABASE_ENTRY = "kavorin.db";
inline constexpr const char* PASSPHRASE_ENTRY = "passphrase.enc";
inline constexpr const char* CANARY_ENTRY = "canary.enc";

// Bounds on what an archive may hold once decompressed: past them it is
// refused as not valid (a small archive cannot fill the disk).
inline constexpr std::uint64_t MAX_DATABASE_ENTRY_BYTES = 8ull << 30;
inline constexpr std::uint64_t MAX_MANIFEST_ENTRY_BYTES = 1 << 20;
inline constexpr std::uint64_t MAX_SECRET_ENTRY_BYTES = 64 << 10;

// Bounds of what a restore stages, checked before anything is written: the
// decompressed database may be MAX_STAGE_EXPANSION times the archive (and
// MIN_STAGE_ALLOWANCE in any case), and must leave room on the disk for the
// safety copy of the live database and STAGE_SPACE_MARGIN more.
inline constexpr std::uint64_t MAX_STAGE_EXPANSION = 200;
inline constexpr std::uint64_t MIN_STAGE_ALLOWANCE = 32ull << 20;
inline constexpr std::uint64_t STAGE_SPACE_MARGIN = 32ull << 20;

// The user's texts for an archive that cannot be restored.
inline constexpr std::string_view RESTORE_CORRUPT =
    "El archivo está corrupto o no es un respaldo válido";
inline constexpr std::string_view RESTORE_INCOMPLETE =
    "El archivo no es un respaldo completo válido de Kavorin Pro";
inline constexpr std::string_view RESTORE_WRONG_PASSWORD = "Contraseña de respaldo incorrecta";
inline constexpr std::string_view RESTORE_NOT_UPGRADABLE =
    "El respaldo no se pudo actualizar a esta versión de Kavorin Pro; no se restauró nada";
inline constexpr std::string_view RESTORE_COPY_OTHER_KEY =
    "Esta copia se hizo con otra clave de cifrado (antes de restaurar un respaldo completo) y sus "
    "datos cifrados no se podrían leer; no se restauró nada";

// An archive that is not valid, is damaged, or whose password is wrong; the
// message is for the user.
class RestoreError : public std::runtime_error {
 public:
  explicit RestoreError(std::string_view message) : std::runtime_error(std::string(message)) {}
};

// The disk has no room for the restored database; the message (which begins
// "No queda espacio en el disco") is for the user.
class RestoreNoSpace : public RestoreError {
 public:
  using RestoreError::RestoreError;
};

// Copies the database consistently (online backup) into the new file `dest`.
// Throws std::runtime_error on failure.
void snapshot_db(const std::filesystem::path& db_path, const std::filesystem::path& dest);

// Writes the archive of the database at `db_path` to `dest` (its directory is
// created when missing) and gives `dest`. Throws std::runtime_error, "DB no
// existe en <path>" when there is no database file.
std::filesystem::path export_full_backup(const std::filesystem::path& db_path,
                                         const std::filesystem::path& dest,
                                         std::string_view password);

// Reads the whole archive (every entry to its end, so that a damaged one is
// found) and checks the password; gives the manifest object. Changes nothing.
// Throws RestoreError.
nlohmann::ordered_json verify_full_backup(const std::filesystem::path& archive,
                                          std::string_view password);

struct RestoreResult {
  nlohmann::ordered_json exported_at;  // from the manifest; null when missing
  std::string restored_at;             // now, UTC, ISO 8601 with "+00:00"
};

// A restore in two steps, so that the database needs quiescing only for the
// second: stage() checks the archive and password, writes the restored
// database beside the live one (".db.tmp_restore", bounded by the free space
// and by a ratio to the archive), checks that it is a sound SQLite database
// and brings it to the head schema, changing nothing live; install() takes a
// safety copy of the live database, swaps the file and installs the restored
// passphrase as one step that the next start finishes or undoes when the
// process ends half-way (see finish_interrupted_restore()). A staged restore
// that is never installed removes its file.
class StagedRestore {
 public:
  // Throws RestoreError.
  static StagedRestore stage(const std::filesystem::path& archive,
                             const std::filesystem::path& db_path, std::string_view password);
  // Stages an automatic copy (a plain database file under the current
  // passphrase) the same way: copied beside the live file within the free
  // space, checked and brought to the head schema; its install() swaps the
  // file and keeps the passphrase. A copy whose encrypted values do not open
  // under the current passphrase is refused (RESTORE_COPY_OTHER_KEY). Throws
  // RestoreError.
  static StagedRestore stage_copy(const std::filesystem::path& copy,
                                  const std::filesystem::path& db_path);
  StagedRestore(StagedRestore&& other) noexcept;
  StagedRestore(const StagedRestore&) = delete;
  StagedRestore& operator=(const StagedRestore&) = delete;
  StagedRestore& operator=(StagedRestore&&) = delete;
  ~StagedRestore();

  // Runs once, with no connection open on the live file. A failure once the
  // safety copy is taken (the live file cannot be replaced) throws
  // std::runtime_error or std::filesystem::filesystem_error.
  RestoreResult install();

 private:
  StagedRestore(std::filesystem::path db_path, std::filesystem::path staged, std::string passphrase,
                nlohmann::ordered_json exported_at);

  std::filesystem::path db_path_;
  std::filesystem::path staged_;  // empty once installed or moved from
  std::string passphrase_;        // empty: the current one stays (an automatic copy)
  nlohmann::ordered_json exported_at_;
};

// The staged file of a restore: the database path with ".db" replaced by
// ".db.tmp_restore".
std::filesystem::path staged_restore_path(const std::filesystem::path& db_path);
// The journal of a restore being installed: the database path with ".db"
// replaced by ".db.restore_journal". It holds the restored passphrase
// encrypted under the one it replaces, written before the swap and removed
// once the restored passphrase is installed.
std::filesystem::path restore_journal_path(const std::filesystem::path& db_path);

// What the start-up found of a restore a stopped process was installing.
enum class InterruptedRestore {
  None,        // no journal
  Undone,      // stopped before the swap: the data before the restore stays
  Finished,    // stopped after it: the restored passphrase is now installed
  Unfinished,  // the journal opens under neither passphrase (logged; kept)
};
// Finishes or undoes an installation that a stopped process left between
// its journal and its end: the staged file still there means the swap never
// happened (the journal goes, the old passphrase stays); gone means the live
// file is the restored one (its passphrase is installed, then the journal
// goes). For the start-up, before the database is read and before
// remove_leftover_files().
InterruptedRestore finish_interrupted_restore(const std::filesystem::path& db_path);

// The moments of install(), in order; a hook of a test runs before each
// (backup/testing.h).
enum class RestoreStep { SafetyCopy, Checkpoint, Journal, Sidecars, Swap, Passphrase, Done };

// The beginnings of the names of the temporary files the full-backup routes
// write beside the database: an export on its way out, and the uploads of a
// verification and of a restore.
inline constexpr std::string_view EXPORT_TEMP_PREFIX = "_export_full_";
inline constexpr std::string_view VERIFY_UPLOAD_PREFIX = "_restore_check_";
inline constexpr std::string_view RESTORE_UPLOAD_PREFIX = "_restore_apply_";

// Deletes what a process ended during an export, a verification or a restore
// left beside the database: the temporary files above and a staged restore
// (the live file is untouched: a staged file was never swapped in). Gives how
// many files went. For the start-up, before any request is served.
int remove_leftover_files(const std::filesystem::path& db_path);

// Stages and installs at once; the caller has quiesced the database.
RestoreResult apply_full_backup(const std::filesystem::path& archive,
                                const std::filesystem::path& db_path, std::string_view password);

}  // namespace kv::backup
