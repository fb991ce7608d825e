#include "store/engine.h"

#include <sqlite3.h>

#include <algorithm>

#include "core/clock.h"
#include "core/paths.h"

namespace kv::store {

namespace {

constexpr size_t kMaxIdle = 16;

// Never destroyed at exit: a job or delivery thread still running then may
// reach it. SQLite recovers the write-ahead log of unclosed connections.
std::mutex g_engine_mutex;
Engine* g_engine = nullptr;

// kv_local_date(ts): the local calendar date ("YYYY-MM-DD") of a stored UTC
// timestamp, by the process clock's zone; NULL for NULL or an unreadable text.
void local_date_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto ts = text ? parse_timestamp(text) : std::nullopt;
  if (!ts) return sqlite3_result_null(ctx);
  const std::string day = format_date(std::chrono::floor<std::chrono::days>(to_local(*ts)));
  sqlite3_result_text(ctx, day.c_str(), int(day.size()), SQLITE_TRANSIENT);
}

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
  // The database and the log files SQLite makes beside it (which take its
  // mode) are the owner's alone.
  make_owner_only_file(path);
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
  // The write-ahead log is cut back to this size whenever a checkpoint has
  // emptied it, instead of keeping its largest size until the next start.
  db->exec("PRAGMA journal_size_limit=" + std::to_string(WAL_SIZE_LIMIT));
  sqlite3_create_function(db->getHandle(), "kv_local_date", 1, SQLITE_UTF8, nullptr,
                          local_date_function, nullptr, nullptr);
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

bool checkpoint_wal(const std::filesystem::path& path) {
  try {
    auto db = open_connection(path);
    db->setBusyTimeout(1000);
    SQLite::Statement st(*db, "PRAGMA wal_checkpoint(TRUNCATE)");
    return st.executeStep() && st.getColumn(0).getInt() == 0;
  } catch (const std::exception&) {
    return false;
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
