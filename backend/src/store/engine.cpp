#include "store/engine.h"

// Implementation notes.
//
// A suspension exists so that the database file can be replaced while the
// server runs. It stops admitting transactions (begin_transaction() of other
// threads waits on changed_) and waits for those under way and for the
// copies through connections of their own (FileUse) to end; the file then has
// no reader or writer. The idle connections are closed. A connection lent to
// a session that is between transactions (a sending batch keeps its session
// for minutes) stays open on the old file and is retired: its session gets a
// fresh connection at its next transaction, and the retired one is closed
// after its cached statements, so nothing is written into the replaced file.
// (SQLite neither checkpoints nor deletes the write-ahead log when it closes
// a connection whose file was moved away.)
//
// The write generation counts in SQLite's write-ahead-log hook, which runs
// after a commit has taken place and its write lock is released, before the
// COMMIT returns to its caller: once a writer learns its commit succeeded the
// number has moved. The hook replaces SQLite's own automatic checkpoint, so
// it also does that checkpoint's work (a passive checkpoint once the log
// holds 1,000 pages).

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include <SQLiteCpp/Exception.h>

#include "core/clock.h"
#include "core/paths.h"
#include "core/unicode.h"

namespace kv::store {

namespace {

constexpr size_t MAX_IDLE = 16;

// SQLite's default automatic checkpoint: once the log holds this many pages.
constexpr int AUTO_CHECKPOINT_PAGES = 1000;

std::atomic<uint64_t> g_write_generation{1};

void bump_write_generation() { g_write_generation.fetch_add(1, std::memory_order_acq_rel); }

int on_commit(void*, sqlite3* db, const char* name, int pages) {
  bump_write_generation();
  if (pages >= AUTO_CHECKPOINT_PAGES) sqlite3_wal_checkpoint(db, name);
  return SQLITE_OK;
}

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

// kv_spanish_key(name): the key a client's name sorts and matches by (see
// spanish_sort_key); NULL for NULL.
void spanish_key_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string key =
      spanish_sort_key(std::string_view(text ? text : "", size_t(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_text(ctx, key.c_str(), int(key.size()), SQLITE_TRANSIENT);
}

// kv_fold(text): the text folded for matching (see fold_for_match); NULL
// for NULL.
void fold_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string folded =
      fold_for_match(std::string_view(text ? text : "", size_t(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_text(ctx, folded.c_str(), int(folded.size()), SQLITE_TRANSIENT);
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

#if defined(_WIN32)
// The system's file system: the log index in shared memory as usual (the
// program's lock file keeps other servers off the data).
const char* const LIVE_FILE_VFS = "";
#else
const char* const LIVE_FILE_VFS = "unix-excl";
#endif

std::unique_ptr<SQLite::Database> open_connection(const std::filesystem::path& path) {
  static const bool configured = g_sqlite_configured && configure_sqlite();
  (void)configured;
  // The database and the log files SQLite makes beside it (which take its
  // mode; on Windows its folder's access list) are the owner's alone.
  make_owner_only_file(path);
  // A connection is only ever used by the one session holding it (handed
  // over under the engine's mutex), so SQLite need not lock it on every call.
  auto db = std::make_unique<SQLite::Database>(
      path_utf8(path), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, 0,
      LIVE_FILE_VFS);
  // Two writers wait for each other instead of failing with "database is locked".
  db->setBusyTimeout(5000);
  db->exec("PRAGMA journal_mode=WAL");
  db->exec("PRAGMA synchronous=NORMAL");
  db->exec("PRAGMA foreign_keys=ON");
  db->exec("PRAGMA temp_store=MEMORY");
  // No memory map: every pooled connection would map the file on its own,
  // and the process would count each page it read once per connection. Pages
  // come from the system's file cache into each connection's own cache, large
  // enough for one big list; a session that filled it empties it when it ends.
  db->exec("PRAGMA mmap_size=0");
  db->exec("PRAGMA cache_size=-8000");
  // The write-ahead log is cut back to this size whenever a checkpoint has
  // emptied it, instead of keeping its largest size until the next start.
  db->exec("PRAGMA journal_size_limit=" + std::to_string(WAL_SIZE_LIMIT));
  register_sql_functions(*db);
  sqlite3_wal_hook(db->getHandle(), on_commit, nullptr);
  return db;
}

void register_sql_functions(SQLite::Database& db) {
  sqlite3_create_function(db.getHandle(), "kv_local_date", 1, SQLITE_UTF8, nullptr,
                          local_date_function, nullptr, nullptr);
  sqlite3_create_function(db.getHandle(), "kv_spanish_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                          nullptr, spanish_key_function, nullptr, nullptr);
  sqlite3_create_function(db.getHandle(), "kv_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                          fold_function, nullptr, nullptr);
}

uint64_t write_generation() { return g_write_generation.load(std::memory_order_acquire); }

Engine::Engine(std::filesystem::path db_path) : path_(std::move(db_path)) {
  bump_write_generation();
}

Engine::~Engine() {
  statements_.clear();  // before the connections they belong to
}

void Engine::wait_unsuspended(std::unique_lock<std::mutex>& lock) {
  if (!suspended_ || suspender_ == std::this_thread::get_id()) return;
  ++waiting_;
  const bool ended = changed_.wait_for(lock, suspension_wait_, [&] { return !suspended_; });
  --waiting_;
  if (!ended) throw Unavailable(reason_);
}

std::unique_ptr<SQLite::Database> Engine::acquire() {
  unsigned generation;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      lent_.emplace_back(db.get(), generation);
      return db;
    }
  }
  auto db = open_connection(path_);
  std::lock_guard lock(mutex_);
  lent_.emplace_back(db.get(), generation);
  return db;
}

StatementCache* Engine::begin_transaction(std::unique_ptr<SQLite::Database>& db) {
  // Destroyed in this order once the lock is dropped: a retired connection's
  // statements, then the connection.
  std::unique_ptr<SQLite::Database> retired;
  std::unique_ptr<StatementCache> retired_statements;
  unsigned generation;
  {
    std::unique_lock lock(mutex_);
    wait_unsuspended(lock);
    ++transactions_;
    if (db) {
      auto it = std::find_if(lent_.begin(), lent_.end(),
                             [&](const auto& e) { return e.first == db.get(); });
      if (it != lent_.end() && it->second == generation_) return nullptr;
      if (it != lent_.end()) lent_.erase(it);
      if (auto node = statements_.extract(db.get())) retired_statements = std::move(node.mapped());
      retired = std::move(db);
    }
    generation = generation_;
    if (!idle_.empty()) {
      db = std::move(idle_.back());
      idle_.pop_back();
      lent_.emplace_back(db.get(), generation);
      return statements_locked(db.get());
    }
  }
  retired_statements.reset();
  retired.reset();
  try {
    db = open_connection(path_);
  } catch (...) {
    end_transaction();
    throw;
  }
  std::lock_guard lock(mutex_);
  lent_.emplace_back(db.get(), generation);
  return statements_locked(db.get());
}

void Engine::end_transaction() {
  std::lock_guard lock(mutex_);
  --transactions_;
  if (suspended_) changed_.notify_all();
}

void Engine::release(std::unique_ptr<SQLite::Database> db, bool reusable) {
  if (!db) return;
  std::unique_lock lock(mutex_);
  release_locked(lock, std::move(db), reusable);
}

void Engine::finish(std::unique_ptr<SQLite::Database> db, bool in_transaction, bool reusable) {
  std::unique_lock lock(mutex_);
  if (in_transaction) {
    --transactions_;
    if (suspended_) changed_.notify_all();
  }
  if (db) release_locked(lock, std::move(db), reusable);
}

void Engine::release_locked(std::unique_lock<std::mutex>& lock,
                            std::unique_ptr<SQLite::Database> db, bool reusable) {
  auto it =
      std::find_if(lent_.begin(), lent_.end(), [&](const auto& e) { return e.first == db.get(); });
  bool current = it != lent_.end() && it->second == generation_;
  if (it != lent_.end()) lent_.erase(it);
  if (reusable && current && !suspended_ && idle_.size() < MAX_IDLE) {
    idle_.push_back(std::move(db));
    return;
  }
  // Otherwise the connection closes, after its statements: during a
  // suspension at once, so that it is closed before the file may be swapped;
  // else once the lock is dropped.
  statements_.erase(db.get());
  if (suspended_) {
    db.reset();
    return;
  }
  lock.unlock();
}

StatementCache* Engine::statements_locked(const SQLite::Database* db) {
  auto& cache = statements_[db];
  if (!cache) cache = std::make_unique<StatementCache>();
  return cache.get();
}

void Engine::close_all() {
  std::vector<std::unique_ptr<SQLite::Database>> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
    for (const auto& db : closing) statements_.erase(db.get());
    ++generation_;
  }
  bump_write_generation();
}

Engine::FileUse Engine::use_file() {
  std::unique_lock lock(mutex_);
  wait_unsuspended(lock);
  ++file_uses_;
  return FileUse(this);
}

Engine::FileUse::~FileUse() {
  if (engine_) engine_->end_file_use();
}

void Engine::end_file_use() {
  std::lock_guard lock(mutex_);
  --file_uses_;
  if (suspended_) changed_.notify_all();
}

std::unique_ptr<Engine::Suspension> Engine::suspend(std::chrono::milliseconds drain,
                                                    std::string reason) {
  std::vector<std::unique_ptr<SQLite::Database>> closing;
  {
    std::unique_lock lock(mutex_);
    if (suspended_) return nullptr;
    suspended_ = true;
    suspender_ = std::this_thread::get_id();
    reason_ = std::move(reason);
    const bool drained =
        changed_.wait_for(lock, drain, [&] { return transactions_ == 0 && file_uses_ == 0; });
    if (!drained) {
      suspended_ = false;
      suspender_ = {};
      changed_.notify_all();
      return nullptr;
    }
    closing.swap(idle_);
    for (const auto& db : closing) statements_.erase(db.get());
    ++generation_;
  }
  closing.clear();
  return std::unique_ptr<Suspension>(new Suspension(*this));
}

Engine::Suspension::~Suspension() { engine_.resume(); }

void Engine::resume() {
  std::lock_guard lock(mutex_);
  // The file may have been replaced: what was worked out before is not
  // known to hold for it.
  bump_write_generation();
  suspended_ = false;
  suspender_ = {};
  changed_.notify_all();
}

bool is_disk_full(const std::exception& e) {
  if (const auto* sql = dynamic_cast<const SQLite::Exception*>(&e))
    return (sql->getErrorCode() & 0xff) == SQLITE_FULL;
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e))
    return sys->code() == std::errc::no_space_on_device;
  return false;
}

bool checkpoint_wal(const std::filesystem::path& path) {
  try {
    // Like a copy, it keeps off a file being replaced.
    std::optional<Engine::FileUse> use;
    if (path.lexically_normal() == engine().path().lexically_normal())
      use.emplace(engine().use_file());
    auto db = open_connection(path);
    db->setBusyTimeout(1000);
    SQLite::Statement st(*db, "PRAGMA wal_checkpoint(TRUNCATE)");
    return st.executeStep() && st.getColumn(0).getInt() == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kv::store
