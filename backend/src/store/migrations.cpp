#include "store/migrations.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <spdlog/spdlog.h>

#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"

// Implementation notes.
// A script names itself in its first comment lines:
//   -- revision: <id>
//   -- down_revision: <id or empty>
//   -- creates: <object> <object> ...   (optional: the script is idempotent and
//                                        is re-run when one of these is missing)
// The chain is rebuilt from the down_revision links; exactly one script has no
// predecessor. Each revision runs in its own transaction with its version row.

namespace kv::store {

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigName = "migrations.ini";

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
    if (key == "creates") {
      for (auto& name : split(value, ' '))
        if (!name.empty()) r.creates.push_back(name);
    }
  }
  if (r.id.empty()) throw std::runtime_error("revision script without revision id: " + file.string());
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

// The version table holding exactly one row: the revision.
void write_version(SQLite::Database& db, const std::string& table, const std::string& revision) {
  db.exec("CREATE TABLE IF NOT EXISTS \"" + table +
          "\" (version_num VARCHAR(32) NOT NULL PRIMARY KEY)");
  db.exec("DELETE FROM \"" + table + "\"");
  SQLite::Statement ins(db, "INSERT INTO \"" + table + "\" (version_num) VALUES (?)");
  ins.bind(1, revision);
  ins.exec();
}

}  // namespace

std::optional<MigrationConfig> load_migration_config(const fs::path& backend_dir) {
  const fs::path config_file = backend_dir / kConfigName;
  if (!fs::exists(config_file)) return std::nullopt;
  auto ini = parse_ini(read_whole_file(config_file));
  MigrationConfig cfg;
  cfg.script_dir = backend_dir / (ini.count("script_location") ? ini["script_location"] : "migrations");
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

std::optional<std::string> current_revision(SQLite::Database& db, const std::string& version_table) {
  if (!table_exists(db, version_table)) return std::nullopt;
  SQLite::Statement st(db, "SELECT version_num FROM \"" + version_table + "\" LIMIT 1");
  if (!st.executeStep()) return std::nullopt;
  return st.getColumn(0).getString();
}

void _stamp(SQLite::Database& db, const std::string& version_table, const std::string& revision) {
  SQLite::Transaction tx(db);
  write_version(db, version_table, revision);
  tx.commit();
}

void run_migrations(SQLite::Database& db, const fs::path& backend_dir) {
  auto cfg = load_migration_config(backend_dir);
  if (!cfg) {
    kv::logger(MIGRATION_LOGGER)->warn("{} no encontrado en {} — saltando migraciones", kConfigName,
                 (backend_dir / kConfigName).string());
    return;
  }
  if (cfg->chain.empty()) return;
  const std::string& head = cfg->chain.back().id;
  const std::string& table = cfg->version_table;

  if (table_exists(db, "clients")) {
    const auto clients = columns_of(db, "clients");
    const auto accounts = columns_of(db, "service_accounts");
    const bool at_head = clients.count("phone_country") && accounts.count("monthly_cost") &&
                         accounts.count("renewal_date");
    const bool has_version_table = table_exists(db, table);
    if (at_head && !has_version_table) {
      _stamp(db, table, head);
    } else if (at_head) {
      auto recorded = current_revision(db, table);
      bool known = std::any_of(cfg->chain.begin(), cfg->chain.end(),
                               [&](const Revision& r) { return recorded && r.id == *recorded; });
      if (recorded && !recorded->empty() && !known) _stamp(db, table, head);
    } else if (!has_version_table) {
      _stamp(db, table, BASELINE_REVISION);
    }
  }

  // Upgrade: every revision after the recorded one, oldest first.
  auto recorded = current_revision(db, table);
  size_t next = 0;
  if (recorded) {
    auto it = std::find_if(cfg->chain.begin(), cfg->chain.end(),
                           [&](const Revision& r) { return r.id == *recorded; });
    if (it == cfg->chain.end())
      throw std::runtime_error("unknown schema revision " + *recorded);
    next = size_t(it - cfg->chain.begin()) + 1;
  }
  for (size_t i = next; i < cfg->chain.size(); ++i) {
    const Revision& r = cfg->chain[i];
    kv::logger(MIGRATION_LOGGER)->info("Aplicando migración {} ({})", r.id, r.file.filename().string());
    SQLite::Transaction tx(db);
    db.exec(r.sql);
    write_version(db, table, r.id);
    tx.commit();
  }
}

void ensure_derived_objects(SQLite::Database& db, const fs::path& backend_dir) {
  auto cfg = load_migration_config(backend_dir);
  if (!cfg) return;
  for (const Revision& r : cfg->chain) {
    if (r.creates.empty()) continue;
    bool missing = std::any_of(r.creates.begin(), r.creates.end(),
                               [&](const std::string& name) { return !object_exists(db, name); });
    if (!missing) continue;
    SQLite::Transaction tx(db);
    db.exec(r.sql);
    tx.commit();
  }
}

}  // namespace kv::store
