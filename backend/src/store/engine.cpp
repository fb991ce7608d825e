#include "store/engine.h"

#include <sqlite3.h>

#include <algorithm>

#include "core/paths.h"

namespace kv::store {

namespace {

constexpr size_t kMaxIdle = 16;

// Never destroyed at exit: a job or delivery thread still running then may
// reach it. SQLite recovers the write-ahead log of unclosed connections.
std::mutex g_engine_mutex;
Engine* g_engine = nullptr;

// SQLite counts every allocation under one global mutex unless memory
// statistics are off; that must be said before SQLite's first use, so it runs
// when the program loads and again (harmlessly refused if too late) before
// the first connection.
bool configure_sqlite() {
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return true;
}
const bool g_sqlite_configured = configure_sqlite();

}  // namespace

std::unique_ptr<SQLite::Database> open_connection(const std::filesystem::path& path) {
  static const bool configured = g_sqlite_configured && configure_sqlite();
  (void)configured;
  auto db = std::make_unique<SQLite::Database>(
      path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
  // Two writers wait for each other instead of failing with "database is locked".
  db->setBusyTimeout(5000);
  db->exec("PRAGMA journal_mode=WAL");
  db->exec("PRAGMA synchronous=NORMAL");
  db->exec("PRAGMA foreign_keys=ON");
  db->exec("PRAGMA temp_store=MEMORY");
  db->exec("PRAGMA mmap_size=268435456");
  db->exec("PRAGMA cache_size=-20000");
  return db;
}

Engine::Engine(std::filesystem::path db_path) : path_(std::move(db_path)) {}

Engine::~Engine() {
  statements_.clear();  // before the connections they belong to
}

std::unique_ptr<SQLite::Database> Engine::acquire() {
  std::unique_ptr<SQLite::Database> db;
  unsigned generation;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
    if (!idle_.empty()) {
      db = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!db) db = open_connection(path_);
  std::lock_guard lock(mutex_);
  lent_.emplace_back(db.get(), generation);
  return db;
}

void Engine::release(std::unique_ptr<SQLite::Database> db, bool reusable) {
  if (!db) return;
  std::lock_guard lock(mutex_);
  auto it = std::find_if(lent_.begin(), lent_.end(),
                         [&](const auto& e) { return e.first == db.get(); });
  bool current = it != lent_.end() && it->second == generation_;
  if (it != lent_.end()) lent_.erase(it);
  if (reusable && current && idle_.size() < kMaxIdle) {
    idle_.push_back(std::move(db));
    return;
  }
  // Otherwise the connection closes here, after its statements.
  statements_.erase(db.get());
}

StatementCache& Engine::statements_of(const SQLite::Database* db) {
  std::lock_guard lock(mutex_);
  auto& cache = statements_[db];
  if (!cache) cache = std::make_unique<StatementCache>();
  return *cache;
}

void Engine::close_all() {
  std::vector<std::unique_ptr<SQLite::Database>> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
    for (const auto& db : closing) statements_.erase(db.get());
    ++generation_;
  }
}

Engine& engine() {
  std::lock_guard lock(g_engine_mutex);
  if (!g_engine) {
    ensure_data_dir();
    g_engine = new Engine(db_path());
  }
  return *g_engine;
}

void reset_engine_for_test() {
  std::lock_guard lock(g_engine_mutex);
  delete g_engine;
  g_engine = nullptr;
}

}  // namespace kv::store
