// The process-wide SQLite engine: a pool of connections on one database file,
// each configured with the same statements when opened. Thread-safe; a
// connection is used by one session at a time and may move between threads.
// The engine can be suspended while the file is replaced: no transaction
// begins during a suspension, which itself begins once those under way ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace kv::store {

// A connection was wanted while the engine stayed suspended past the wait
// bound; the message is the suspension's reason.
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Prepared statements of one connection, by their SQL; used only by the
// session holding the connection.
using StatementCache = std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>>;

class Engine {
 public:
  // How long acquire() waits for a suspension to end before it throws.
  static constexpr std::chrono::milliseconds DEFAULT_SUSPENSION_WAIT{45000};

  explicit Engine(std::filesystem::path db_path);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Admits a transaction on `db`: during a suspension (of another thread) it
  // waits for its end, and throws Unavailable when the wait bound passes
  // first. A missing connection, or one retired since it was lent, is
  // replaced by a configured one (pooled or new), and then it gives the new
  // connection's statement cache (in the same locked step as the admission
  // when a pooled one is free); it gives nullptr when `db` is kept. Every
  // admitted transaction ends with end_transaction() or finish().
  StatementCache* begin_transaction(std::unique_ptr<SQLite::Database>& db);
  // A configured connection, pooled or new, lent without a transaction (and
  // so without waiting for a suspension); sessions go through
  // begin_transaction().
  std::unique_ptr<SQLite::Database> acquire();
  void end_transaction();
  // Hands a connection back; one opened before close_all() is closed instead.
  void release(std::unique_ptr<SQLite::Database> db, bool reusable = true);
  // Ends the transaction of `db` when `in_transaction` and hands `db` back
  // like release(), in one locked step.
  void finish(std::unique_ptr<SQLite::Database> db, bool in_transaction, bool reusable);
  // Closes every idle connection and retires those in use, so the file can be
  // replaced; the next acquire() opens fresh ones.
  void close_all();

  // A use of the database file through a connection of the user's own (an
  // online copy): counted and held back like a lent connection.
  class FileUse {
   public:
    FileUse(FileUse&& other) noexcept : engine_(std::exchange(other.engine_, nullptr)) {}
    FileUse(const FileUse&) = delete;
    FileUse& operator=(const FileUse&) = delete;
    FileUse& operator=(FileUse&&) = delete;
    ~FileUse();

   private:
    friend class Engine;
    explicit FileUse(Engine* engine) : engine_(engine) {}
    Engine* engine_;
  };
  // Waits like acquire() and throws Unavailable like it.
  FileUse use_file();

  // While it lives, no connection is lent to another thread; its end lets
  // the waiting ones in, on fresh connections.
  class Suspension {
   public:
    Suspension(const Suspension&) = delete;
    Suspension& operator=(const Suspension&) = delete;
    ~Suspension();

   private:
    friend class Engine;
    explicit Suspension(Engine& engine) : engine_(engine) {}
    Engine& engine_;
  };
  // Suspends the engine: from now on begin_transaction() and use_file() of
  // other threads wait, and once the transactions and file uses under way
  // have ended (at most `drain`), the idle connections are closed and those
  // lent are retired. Gives nullptr, suspending nothing, when they did not
  // end in time or another suspension is under way. `reason` is the message
  // of Unavailable.
  std::unique_ptr<Suspension> suspend(std::chrono::milliseconds drain, std::string reason);

  const std::filesystem::path& path() const { return path_; }

  // The pages of the file a disk holds that tests make small (0: the real
  // disk, see store/testing.h): each transaction begins by setting its
  // connection's max_page_count to it.
  int64_t page_limit() const { return page_limit_.load(std::memory_order_relaxed); }

  // Reaches the members for the hooks of store/testing.h (store/testing.cpp).
  struct TestHooks;

 private:
  // Waits out a suspension of another thread; `lock` holds mutex_.
  void wait_unsuspended(std::unique_lock<std::mutex>& lock);
  // release() and finish() with mutex_ held by `lock`.
  void release_locked(std::unique_lock<std::mutex>& lock, std::unique_ptr<SQLite::Database> db,
                      bool reusable);
  // The statement cache of a lent connection, made at its first use; it
  // lives as long as the connection stays pooled and is destroyed before it.
  // mutex_ held.
  StatementCache* statements_locked(const SQLite::Database* db);
  void end_file_use();
  void resume();

  // Constant after construction.
  const std::filesystem::path path_;

  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<SQLite::Database>> idle_;
  unsigned generation_ = 0;
  std::vector<std::pair<const SQLite::Database*, unsigned>> lent_;
  int transactions_ = 0;  // admitted and not yet ended
  int file_uses_ = 0;
  bool suspended_ = false;
  std::thread::id suspender_;
  std::string reason_;
  int waiting_ = 0;
  std::chrono::milliseconds suspension_wait_ = DEFAULT_SUSPENSION_WAIT;
  std::atomic<int64_t> page_limit_{0};
  std::unordered_map<const SQLite::Database*, std::unique_ptr<StatementCache>> statements_;
};

// The engine of the installed StoreState: on db_path(), created on first use
// (which creates the data directory). Defined with the state
// (store_state.cpp).
Engine& engine();
// Holds the data directory's lock for the installed StoreState (see
// store/data_lock.h); throws DataInUse when another process holds it.
void hold_data_lock();

// The SQLite file system every connection on the database file opens with.
// On POSIX it is "unix-excl": the process holds the file for itself while any
// connection is open, and the connections share the write-ahead log's index
// in memory instead of through a shared-memory file. Every read transaction
// otherwise locks the index with a system call under one process-wide mutex,
// and sixteen readers queue on it. An index in memory is sound only while no
// other process opens the file: another copy of the program is kept out by
// the data directory's lock (store/data_lock.h), taken before the first
// connection and never dropped; another program (an sqlite3 shell) by
// SQLite's own lock, which the first close() of any descriptor on the file
// would drop, so nothing but SQLite ever opens one. Windows keeps its default.
extern const char* const LIVE_FILE_VFS;

// A number that moves on every write committed on the database by a
// connection of this process, before that COMMIT returns, and whenever the
// file the engine serves may have changed (an engine built, connections
// closed for a file swap, a suspension ended). Read before a read
// transaction begins, it names a state that transaction sees or a later
// one: what was worked out in that transaction still holds while the number
// is unchanged. Thread-safe.
uint64_t write_generation();

// Opens one connection with the connection statements applied.
std::unique_ptr<SQLite::Database> open_connection(const std::filesystem::path& path);

// Registers the program's SQL functions (kv_local_date, kv_spanish_key,
// kv_fold) on a connection; open_connection does it for every connection to
// the data, and revision scripts applied elsewhere need them too.
void register_sql_functions(SQLite::Database& db);

// The size the write-ahead log is cut back to after a checkpoint.
inline constexpr int64_t WAL_SIZE_LIMIT = 8 * 1024 * 1024;

// True for a failure that says the disk is full: SQLite's SQLITE_FULL, or a
// system error ENOSPC.
bool is_disk_full(const std::exception& e);

// Copies the log into the database and empties it, unless readers keep it
// busy for more than a second; true when it was emptied.
bool checkpoint_wal(const std::filesystem::path& path);

}  // namespace kv::store
