#include "store/engine.h"

// Implementation notes.
//
// A suspension exists so that the database file can be replaced while the
// server runs. Replacing it is only safe once no connection of this process
// has it open: a connection left on the old file would write into a file that
// is no longer the database, and when the last one on it closes, SQLite
// checkpoints and deletes the write-ahead log by name, which after the swap is
// the log of the new file. So the suspension first stops lending (acquire()
// of other threads waits on changed_), then waits until every lent
// connection, every connection being opened and every FileUse has come back,
// and only then closes the idle ones. Sessions give their connection back
// between transactions, so an open session that is between transactions does
// not hold a suspension up.

#include <algorithm>

#include "core/paths.h"

namespace kv::store {

namespace {

constexpr size_t kMaxIdle = 16;

// Never destroyed at exit: a job or delivery thread still running then may
// reach it. SQLite recovers the write-ahead log of unclosed connections.
std::mutex g_engine_mutex;
Engine* g_engine = nullptr;

}  // namespace

std::unique_ptr<SQLite::Database> open_connection(const std::filesystem::path& path) {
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

Engine::~Engine() = default;

void Engine::wait_unsuspended(std::unique_lock<std::mutex>& lock) {
  if (!suspended_ || suspender_ == std::this_thread::get_id()) return;
  ++waiting_;
  const bool ended = changed_.wait_for(lock, suspension_wait_, [&] { return !suspended_; });
  --waiting_;
  if (!ended) throw Unavailable(reason_);
}

std::unique_ptr<SQLite::Database> Engine::acquire() {
  std::unique_ptr<SQLite::Database> db;
  unsigned generation;
  {
    std::unique_lock lock(mutex_);
    wait_unsuspended(lock);
    generation = generation_;
    if (!idle_.empty()) {
      db = std::move(idle_.back());
      idle_.pop_back();
      lent_.emplace_back(db.get(), generation);
      return db;
    }
    ++opening_;
  }
  try {
    db = open_connection(path_);
  } catch (...) {
    std::lock_guard lock(mutex_);
    --opening_;
    changed_.notify_all();
    throw;
  }
  std::lock_guard lock(mutex_);
  --opening_;
  lent_.emplace_back(db.get(), generation);
  return db;
}

void Engine::release(std::unique_ptr<SQLite::Database> db, bool reusable) {
  if (!db) return;
  std::unique_lock lock(mutex_);
  auto it = std::find_if(lent_.begin(), lent_.end(),
                         [&](const auto& e) { return e.first == db.get(); });
  bool current = it != lent_.end() && it->second == generation_;
  if (it != lent_.end()) lent_.erase(it);
  if (reusable && current && !suspended_ && idle_.size() < kMaxIdle) {
    idle_.push_back(std::move(db));
    return;
  }
  if (!suspended_) return;  // the connection closes here
  // A suspension hears of it only once it is closed.
  db.reset();
  changed_.notify_all();
}

void Engine::close_all() {
  std::vector<std::unique_ptr<SQLite::Database>> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
    ++generation_;
  }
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
    const bool drained = changed_.wait_for(
        lock, drain, [&] { return lent_.empty() && opening_ == 0 && file_uses_ == 0; });
    if (!drained) {
      suspended_ = false;
      suspender_ = {};
      changed_.notify_all();
      return nullptr;
    }
    closing.swap(idle_);
    ++generation_;
  }
  closing.clear();
  return std::unique_ptr<Suspension>(new Suspension(*this));
}

Engine::Suspension::~Suspension() { engine_.resume(); }

void Engine::resume() {
  std::lock_guard lock(mutex_);
  suspended_ = false;
  suspender_ = {};
  changed_.notify_all();
}

void Engine::set_suspension_wait_for_test(std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  suspension_wait_ = wait;
}

int Engine::waiting_for_test() {
  std::lock_guard lock(mutex_);
  return waiting_;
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
