// Preparing the database file at start-up: the tables of every record, the
// migration runner, the derived objects (notification de-duplication index,
// full-text search table) and the seed catalogue. Runs before anything else
// touches the file; not for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/engine.h"
#include "store/migrations.h"

namespace kv::store {

// What a service row without icon or colour shows, wherever it is shown.
inline constexpr std::string_view DEFAULT_SERVICE_ICON = "📺";
inline constexpr std::string_view DEFAULT_SERVICE_COLOR = "#6366f1";

// Creates missing tables, migrates to the head revision, makes sure the
// derived objects exist and seeds an empty catalogue. Throws on failure.
void init_db();
void init_db(Engine& engine);

// Brings a database file to the head schema, as init_db() does before it
// seeds: missing tables created, migrated (with the copy before an upgrade or
// without it), derived objects made, clients' name keys filled. Throws on
// failure.
void prepare_file(SQLite::Database& db, UpgradeCopy copy);

// Creates every table that does not exist yet, with its declared indexes.
void create_tables(SQLite::Database& db);

// Gives every client without one its name key (kv_spanish_key of the name:
// the Spanish sort order and the folded form the client filters match). The
// program writes the key with every client; this catches rows written by
// anything else.
void fill_client_name_keys(SQLite::Database& db);

// The names of the tables of the records.
const std::vector<std::string>& record_tables();

}  // namespace kv::store
