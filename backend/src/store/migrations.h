// The schema migration runner: ordered revision scripts kept as data files
// (backend/migrations/, configured by backend/migrations.ini), the version
// table that records the revision a database is at, and the stamping rules
// for databases that predate the version table. Runs at start-up only.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

namespace kv::store {

inline constexpr const char* BASELINE_REVISION = "65ceed2bbaef";

struct Revision {
  std::string id;
  std::string down_revision;         // "" for the first
  std::vector<std::string> creates;  // objects a script makes idempotently
  std::string prepare;               // a named step run before the script, or ""
  std::filesystem::path file;
  std::string sql;
};

struct MigrationConfig {
  std::filesystem::path script_dir;
  std::string version_table;
  std::vector<Revision> chain;  // oldest first
};

// Reads the configuration file and the scripts; nullopt when the file is missing.
// Throws on a broken chain.
std::optional<MigrationConfig> load_migration_config(const std::filesystem::path& backend_dir);

// Whether an upgrade first copies the database into its backups folder.
enum class UpgradeCopy { Keep, Skip };

// Stamps databases that need it, then applies every revision after the
// recorded one, having first copied the database into its backups folder
// ("kavorin-YYYYMMDD-HHMMSS-pre-upgrade.db", never pruned) unless told to
// skip it. Logs and returns when the configuration file is missing.
void run_migrations(SQLite::Database& db, const std::filesystem::path& backend_dir,
                    UpgradeCopy copy = UpgradeCopy::Keep);

// Replaces the version table's rows by one row holding the revision.
void stamp(SQLite::Database& db, const std::string& version_table, const std::string& revision);

// Runs one revision's script: its preparation step, then each statement; an
// "ALTER TABLE ... ADD COLUMN" whose column already exists is skipped, so a
// database that has some later columns already upgrades like any other.
void apply_revision(SQLite::Database& db, const Revision& revision);
// The same, leaving out the creation of the named objects (which a later
// revision has taken over) and then also the preparation step.
void apply_revision(SQLite::Database& db, const Revision& revision,
                    const std::set<std::string>& superseded);

// Keeps one reminder (or overdue notice) per subscription, type and day,
// the day given by an SQL expression over the row: a sent one if any, else
// the newest. Gives the number of rows removed.
int resolve_duplicate_reminders(SQLite::Database& db, const std::string& day_expression);

// Makes sure the objects that only revision scripts create (the notification
// de-duplication index, the search table and its triggers) exist, running the
// idempotent scripts that create them when any is missing.
void ensure_derived_objects(SQLite::Database& db, const std::filesystem::path& backend_dir);

// The recorded revision, or nullopt without version table or row.
std::optional<std::string> current_revision(SQLite::Database& db, const std::string& version_table);

}  // namespace kv::store
