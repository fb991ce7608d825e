// Automatic copies of the database file: dated, consistent copies taken with
// SQLite's online backup into "backups" beside the database, and the
// retention that keeps the seven newest plus one per older ISO week. Takes no
// lock: copies may be made from several threads at once, and a copy never
// replaces another (a second one in the same second is "…_02.db").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace kv::backup {

inline constexpr int KEEP_DAILY = 7;
inline constexpr int KEEP_WEEKLY = 4;

// A local time as the file names show it: "YYYYMMDD-HHMMSS".
std::string file_stamp(Timestamp local);

// The backup directory of a database file: "backups" beside it.
std::filesystem::path backup_dir(const std::filesystem::path& db_path);

// Copies the database into "kavorin-YYYYMMDD-HHMMSS.db" (local time now), or
// "kavorin-YYYYMMDD-HHMMSS_NN.db" (NN from 02 to 99) when a copy of that
// second exists already, and applies the retention. Gives the copy's path,
// or nullopt when the database file is missing or the copy failed (both
// logged). Throws
// std::filesystem::filesystem_error when the backup directory cannot be made.
std::optional<std::filesystem::path> make_backup(const std::filesystem::path& db_path);

// Copies the database at `from` into the new file `to` with SQLite's online
// backup in one step (a consistent copy, also while others write). Gives the
// error text on failure; `to` may then be left partly written.
std::optional<std::string> copy_database(const std::filesystem::path& from,
                                         const std::filesystem::path& to);

// Deletes the hidden partial copies (and their journals) that a process
// killed while copying left behind; gives how many files went. For the
// start-up, before any copy of this process can be under way.
int remove_partial_copies(const std::filesystem::path& db_path);

// The copies ("kavorin-*.db" regular files) newest first, by file name
// descending. Creates the backup directory when missing.
std::vector<std::filesystem::path> list_backups(const std::filesystem::path& db_path);

// The listed copy (list_backups()) of exactly that file name, or nullopt: a
// name is looked up among the directory's entries, never joined to a path.
std::optional<std::filesystem::path> find_backup(const std::filesystem::path& db_path,
                                                 std::string_view file_name);

// One copy as the API shows it.
struct BackupEntry {
  std::string file;  // the file name
  std::uint64_t size_bytes;
  Timestamp modified_at;  // the file's modification time, local wall-clock
};

// The copy an operator asks for now (make_backup()): its file name and size
// (modified_at left unset). Throws HttpError 500 "No se pudo crear el backup
// (ver logs)" when no copy was made.
BackupEntry requested_backup(const std::filesystem::path& db_path);

// The entries of list_backups(), in its order.
std::vector<BackupEntry> list_backup_entries(const std::filesystem::path& db_path);

// The local date and time in a name "kavorin-YYYYMMDD-HHMMSS.db" or
// "kavorin-YYYYMMDD-HHMMSS_NN.db"; nullopt for any other name or a date or
// time that does not exist.
std::optional<Timestamp> parse_ts(std::string_view file_name);

// Deletes the copies the retention does not keep; gives how many were
// deleted. Copies without a readable time stamp are always kept.
int prune_old(const std::filesystem::path& db_path);

// The scheduled and start-up backup of the live database (db_path()): never
// throws; any error is logged as "[Backup] Error: ...". A copy that could not
// be made raises the owner's alert (messaging/alerts.h); one made ends it.
void backup_job();

}  // namespace kv::backup
