#include "store/migrations.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <regex>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "core/clock.h"

#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"
#include "store/engine.h"

// Implementation notes.
// A script names itself in its first comment lines:
//   -- revision: <id>
//   -- down_revision: <id or empty>
//   -- creates: <object> <object> ...   (optional: the script is idempotent and
//                                        is re-run when one of these is missing;
//                                        the latest script naming an object owns it)
//   -- prepare: <step>                   (optional: a step of preparation() run
//                                        before the script, in its transaction)
// The chain is rebuilt from the down_revision links; exactly one script has no
// predecessor. Each revision runs in its own transaction with its version row.
// Scripts run statement by statement (sqlite3_complete finds the ends, so a
// trigger's body stays whole), which lets the runner skip an added column
// that a database already has.
// A database without a version table is at head when it holds the head
// schema: every table, column and index that the whole chain makes on an
// empty database in memory, less the objects ensure_derived_objects keeps
// (and the tables a derived object owns). So the test follows the chain,
// whatever its head. One that is not is stamped at the newest revision whose
// schema it holds (the baseline for a file from before migrations), not
// always at the baseline: running every script again over a file that is
// already further along would insert the search rows it has a second time.
// A revision that changes no table, column or index cannot be told apart
// from the one before it: one that creates derived objects counts as held
// (ensure_derived_objects makes them when missing); one that only changes
// data does not, so that its script runs again rather than not at all.

namespace kv::store {

namespace fs = std::filesystem;

namespace {

constexpr NamedLogger LOG{MIGRATION_LOGGER};

constexpr const char* CONFIG_NAME = "migrations.ini";

std::map<std::string, std::string> parse_ini(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#' || t[0] == '[') continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    out[trim(t.substr(0, eq))] = trim(t.substr(eq + 1));
  }
  return out;
}

Revision parse_script(const fs::path& file) {
  Revision r;
  r.file = file;
  r.sql = read_whole_file(file);
  std::istringstream in(r.sql);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (!starts_with(t, "--")) break;
    t = trim(t.substr(2));
    auto colon = t.find(':');
    if (colon == std::string::npos) continue;
    std::string key = trim(t.substr(0, colon)), value = trim(t.substr(colon + 1));
    if (key == "revision") r.id = value;
    if (key == "down_revision") r.down_revision = value;
    if (key == "prepare") r.prepare = value;
    if (key == "creates") {
      for (auto& name : split(value, ' '))
        if (!name.empty()) r.creates.push_back(name);
    }
  }
  if (r.id.empty())
    throw std::runtime_error("revision script without revision id: " + file.string());
  return r;
}

bool table_exists(SQLite::Database& db, const std::string& name) {
  SQLite::Statement st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  st.bind(1, name);
  return st.executeStep();
}

bool object_exists(SQLite::Database& db, const std::string& name) {
  SQLite::Statement st(db, "SELECT 1 FROM sqlite_master WHERE name = ?");
  st.bind(1, name);
  return st.executeStep();
}

std::set<std::string> columns_of(SQLite::Database& db, const std::string& table) {
  std::set<std::string> cols;
  SQLite::Statement st(db, "SELECT name FROM pragma_table_info(?)");
  st.bind(1, table);
  while (st.executeStep()) cols.insert(st.getColumn(0).getString());
  return cols;
}

// The tables (each with its columns) and the indexes of a schema, less the
// derived objects and their own tables ("search_index_data").
struct SchemaShape {
  std::map<std::string, std::set<std::string>> tables;
  std::set<std::string> indexes;
  bool operator==(const SchemaShape&) const = default;
};

SchemaShape shape_of(SQLite::Database& db, const std::set<std::string>& derived) {
  auto is_derived = [&](const std::string& name) {
    return std::any_of(derived.begin(), derived.end(), [&](const std::string& d) {
      return name == d || starts_with(name, d + "_");
    });
  };
  SchemaShape shape;
  SQLite::Statement st(db,
                       "SELECT type, name FROM sqlite_master WHERE type IN ('table', 'index') "
                       "AND sql IS NOT NULL AND name NOT LIKE 'sqlite_%'");
  while (st.executeStep()) {
    const std::string type = st.getColumn(0).getString(), name = st.getColumn(1).getString();
    if (is_derived(name)) continue;
    if (type == "table")
      shape.tables[name] = columns_of(db, name);
    else
      shape.indexes.insert(name);
  }
  return shape;
}

// The schema after each revision of the chain, applied in order to an empty
// database in memory.
std::vector<SchemaShape> revision_shapes(const MigrationConfig& cfg) {
  SQLite::Database scratch(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // The scripts name the program's SQL functions.
  register_sql_functions(scratch);
  std::set<std::string> derived;
  for (const Revision& r : cfg.chain) derived.insert(r.creates.begin(), r.creates.end());
  std::vector<SchemaShape> shapes;
  for (const Revision& r : cfg.chain) {
    apply_revision(scratch, r);
    shapes.push_back(shape_of(scratch, derived));
  }
  return shapes;
}

// True when the database holds every table, column and index of the shape.
bool holds(SQLite::Database& db, const SchemaShape& shape) {
  for (const auto& [table, columns] : shape.tables) {
    if (!table_exists(db, table)) return false;
    const std::set<std::string> have = columns_of(db, table);
    if (!std::includes(have.begin(), have.end(), columns.begin(), columns.end())) return false;
  }
  return std::all_of(shape.indexes.begin(), shape.indexes.end(),
                     [&](const std::string& index) { return object_exists(db, index); });
}

// The position in the chain of the newest revision whose schema the
// database holds, revisions before it included; of revisions with one same
// schema, the last that creates derived objects (ensure_derived_objects
// makes those), else the first. 0 (the baseline) when it holds no later one.
size_t revision_held(SQLite::Database& db, const MigrationConfig& cfg) {
  const std::vector<SchemaShape> shapes = revision_shapes(cfg);
  size_t held = 0;
  for (size_t i = 1; i < shapes.size() && holds(db, shapes[i]); ++i)
    if (!(shapes[i] == shapes[i - 1]) || !cfg.chain[i].creates.empty()) held = i;
  return held;
}

// The version table holding exactly one row: the revision.
void write_version(SQLite::Database& db, const std::string& table, const std::string& revision) {
  db.exec("CREATE TABLE IF NOT EXISTS \"" + table +
          "\" (version_num VARCHAR(32) NOT NULL PRIMARY KEY)");
  db.exec("DELETE FROM \"" + table + "\"");
  SQLite::Statement ins(db, "INSERT INTO \"" + table + "\" (version_num) VALUES (?)");
  ins.bind(1, revision);
  ins.exec();
}

// The statements of a script, each without its leading comment lines.
std::vector<std::string> statements_of(const std::string& sql) {
  std::vector<std::string> out;
  std::string current;
  for (char c : sql) {
    current += c;
    if (c == ';' && sqlite3_complete(current.c_str())) {
      out.push_back(current);
      current.clear();
    }
  }
  if (!trim(current).empty() && sqlite3_complete((current + ";").c_str())) {
    // Only comments left, or a last statement without its semicolon.
    std::string body;
    std::istringstream in(current);
    for (std::string line; std::getline(in, line);)
      if (!starts_with(trim(line), "--")) body += line + "\n";
    if (!trim(body).empty()) out.push_back(current);
  }
  return out;
}

// The table and column of an "ALTER TABLE t ADD [COLUMN] c ..." statement.
std::optional<std::pair<std::string, std::string>> added_column(const std::string& statement) {
  static const std::regex add(
      R"(^\s*(?:--[^\n]*\n\s*)*ALTER\s+TABLE\s+["`]?(\w+)["`]?\s+ADD\s+(?:COLUMN\s+)?["`]?(\w+))",
      std::regex::icase);
  std::smatch m;
  if (!std::regex_search(statement, m, add)) return std::nullopt;
  return std::make_pair(m[1].str(), m[2].str());
}

// The name of the object a CREATE statement makes.
std::optional<std::string> created_object(const std::string& statement) {
  static const std::regex create(
      R"(^\s*(?:--[^\n]*\n\s*)*CREATE\s+(?:UNIQUE\s+|VIRTUAL\s+)?(?:INDEX|TABLE|VIEW|TRIGGER)\s+(?:IF\s+NOT\s+EXISTS\s+)?["`]?(\w+))",
      std::regex::icase);
  std::smatch m;
  if (!std::regex_search(statement, m, create)) return std::nullopt;
  return m[1].str();
}

using Preparation = int (*)(SQLite::Database&);

int by_utc_date(SQLite::Database& db) {
  return resolve_duplicate_reminders(db, "DATE(created_at)");
}
int by_local_day(SQLite::Database& db) {
  return resolve_duplicate_reminders(db, "kv_local_date(created_at)");
}

Preparation preparation(const std::string& name) {
  if (name == "resolve_duplicate_reminders_by_utc_date") return by_utc_date;
  if (name == "resolve_duplicate_reminders_by_local_day") return by_local_day;
  throw std::runtime_error("unknown preparation step " + name);
}

std::string pre_upgrade_copy_name(Timestamp local) {
  std::string stamp = format_db_timestamp(local);  // YYYY-MM-DD HH:MM:SS.ffffff
  std::string digits;
  for (char c : stamp.substr(0, 19))
    if (c >= '0' && c <= '9') digits += c;
  return "kavorin-" + digits.substr(0, 8) + "-" + digits.substr(8) + "-pre-upgrade.db";
}

// Copies the database as it is into its backups folder; throws on failure,
// so that no upgrade step runs without a copy to go back to.
void copy_before_upgrade(SQLite::Database& db) {
  const fs::path source = db.getFilename();
  const fs::path dir = backups_dir_of(source);
  make_owner_only_dir(dir);
  const fs::path target = dir / pre_upgrade_copy_name(local_now());
  std::error_code ec;
  fs::remove(target, ec);
  make_owner_only_file(target);  // VACUUM INTO fills an empty file and keeps its mode
  SQLite::Statement st(db, "VACUUM INTO ?");
  st.bind(1, target.string());
  st.exec();
  LOG->info("Copia previa a la migración: {}", target.string());
}

}  // namespace

int resolve_duplicate_reminders(SQLite::Database& db, const std::string& day_expression) {
  const std::string sql =
      "DELETE FROM notification_logs WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER ("
      "PARTITION BY subscription_id, type, " +
      day_expression +
      " ORDER BY status = 'sent' DESC, created_at DESC, id DESC) AS rank "
      "FROM notification_logs WHERE subscription_id IS NOT NULL AND " +
      day_expression +
      " IS NOT NULL AND (substr(type, 1, 9) = 'reminder_' OR substr(type, 1, 8) = 'overdue_')) "
      "WHERE rank > 1)";
  const int removed = db.exec(sql);
  if (removed > 0)
    LOG->warn("{} notificación(es) duplicada(s) del mismo día eliminada(s) antes de la migración",
              removed);
  return removed;
}

void apply_revision(SQLite::Database& db, const Revision& r) { apply_revision(db, r, {}); }

void apply_revision(SQLite::Database& db, const Revision& r,
                    const std::set<std::string>& superseded) {
  // A preparation serves what its script creates; once a later script has
  // taken over one of those objects, it no longer applies.
  if (!r.prepare.empty() && superseded.empty()) preparation(r.prepare)(db);
  for (const std::string& statement : statements_of(r.sql)) {
    if (auto added = added_column(statement);
        added && columns_of(db, added->first).count(added->second))
      continue;
    if (auto created = created_object(statement); created && superseded.count(*created)) continue;
    db.exec(statement);
  }
}

std::optional<MigrationConfig> load_migration_config(const fs::path& backend_dir) {
  const fs::path config_file = backend_dir / CONFIG_NAME;
  if (!fs::exists(config_file)) return std::nullopt;
  auto ini = parse_ini(read_whole_file(config_file));
  MigrationConfig cfg;
  cfg.script_dir =
      backend_dir / (ini.count("script_location") ? ini["script_location"] : "migrations");
  cfg.version_table = ini.count("version_table") ? ini["version_table"] : "kavorin_schema_version";

  std::map<std::string, Revision> by_parent;
  std::set<std::string> ids;
  for (const auto& entry : fs::directory_iterator(cfg.script_dir)) {
    if (entry.path().extension() != ".sql") continue;
    Revision r = parse_script(entry.path());
    if (!ids.insert(r.id).second) throw std::runtime_error("duplicate revision " + r.id);
    if (by_parent.count(r.down_revision))
      throw std::runtime_error("two revisions follow " + r.down_revision);
    by_parent.emplace(r.down_revision, std::move(r));
  }
  std::string parent;
  while (by_parent.count(parent)) {
    Revision r = std::move(by_parent.at(parent));
    by_parent.erase(parent);
    parent = r.id;
    cfg.chain.push_back(std::move(r));
  }
  if (!by_parent.empty())
    throw std::runtime_error("revision " + by_parent.begin()->second.id + " is not in the chain");
  return cfg;
}

std::optional<std::string> current_revision(SQLite::Database& db,
                                            const std::string& version_table) {
  if (!table_exists(db, version_table)) return std::nullopt;
  SQLite::Statement st(db, "SELECT version_num FROM \"" + version_table + "\" LIMIT 1");
  if (!st.executeStep()) return std::nullopt;
  return st.getColumn(0).getString();
}

void stamp(SQLite::Database& db, const std::string& version_table, const std::string& revision) {
  SQLite::Transaction tx(db);
  write_version(db, version_table, revision);
  tx.commit();
}

void run_migrations(SQLite::Database& db, const fs::path& backend_dir, UpgradeCopy copy) {
  auto cfg = load_migration_config(backend_dir);
  if (!cfg) {
    LOG->warn("{} no encontrado en {} — saltando migraciones", CONFIG_NAME,
              (backend_dir / CONFIG_NAME).string());
    return;
  }
  if (cfg->chain.empty()) return;
  const std::string& head = cfg->chain.back().id;
  const std::string& table = cfg->version_table;

  if (table_exists(db, "clients")) {
    const size_t held = revision_held(db, *cfg);
    const bool at_head = held + 1 == cfg->chain.size();
    const bool has_version_table = table_exists(db, table);
    if (at_head && !has_version_table) {
      stamp(db, table, head);
    } else if (at_head) {
      auto recorded = current_revision(db, table);
      bool known = std::any_of(cfg->chain.begin(), cfg->chain.end(),
                               [&](const Revision& r) { return recorded && r.id == *recorded; });
      if (recorded && !recorded->empty() && !known) stamp(db, table, head);
    } else if (!has_version_table) {
      stamp(db, table, cfg->chain[held].id);
    }
  }

  // Upgrade: every revision after the recorded one, oldest first.
  auto recorded = current_revision(db, table);
  size_t next = 0;
  if (recorded) {
    auto it = std::find_if(cfg->chain.begin(), cfg->chain.end(),
                           [&](const Revision& r) { return r.id == *recorded; });
    if (it == cfg->chain.end()) throw std::runtime_error("unknown schema revision " + *recorded);
    next = size_t(it - cfg->chain.begin()) + 1;
  }
  if (next < cfg->chain.size() && copy == UpgradeCopy::Keep) copy_before_upgrade(db);
  for (size_t i = next; i < cfg->chain.size(); ++i) {
    const Revision& r = cfg->chain[i];
    LOG->info("Aplicando migración {} ({})", r.id, r.file.filename().string());
    SQLite::Transaction tx(db);
    apply_revision(db, r);
    write_version(db, table, r.id);
    tx.commit();
  }
}

void ensure_derived_objects(SQLite::Database& db, const fs::path& backend_dir) {
  auto cfg = load_migration_config(backend_dir);
  if (!cfg) return;
  std::map<std::string, const Revision*> owner;  // the latest script naming the object
  for (const Revision& r : cfg->chain)
    for (const auto& name : r.creates) owner[name] = &r;
  // Which scripts to run is decided before any runs: an earlier script may
  // make an older form of an object that a later one then replaces.
  std::vector<const Revision*> to_run;
  for (const Revision& r : cfg->chain) {
    const bool missing = std::any_of(r.creates.begin(), r.creates.end(), [&](const std::string& n) {
      return owner[n] == &r && !object_exists(db, n);
    });
    if (missing) to_run.push_back(&r);
  }
  for (const Revision* r : to_run) {
    std::set<std::string> superseded;
    for (const auto& name : r->creates)
      if (owner[name] != r) superseded.insert(name);
    SQLite::Transaction tx(db);
    apply_revision(db, *r, superseded);
    tx.commit();
  }
}

}  // namespace kv::store
