// The process-wide SQLite engine: a pool of connections on one database file,
// each configured with the same statements when opened. Thread-safe; a
// connection is used by one session at a time and may move between threads.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace kv::store {

// Prepared statements of one connection, by their SQL; used only by the
// session holding the connection.
using StatementCache = std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>>;

class Engine {
 public:
  explicit Engine(std::filesystem::path db_path);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A configured connection: a pooled one, or a new one.
  std::unique_ptr<SQLite::Database> acquire();
  // Hands a connection back; one opened before close_all() is closed instead.
  void release(std::unique_ptr<SQLite::Database> db, bool reusable = true);
  // The statement cache of a connection acquired and not yet released; it
  // lives as long as the connection stays pooled and is destroyed before it.
  StatementCache& statements_of(const SQLite::Database* db);
  // Closes every idle connection and retires those in use, so the file can be
  // replaced; the next acquire() opens fresh ones.
  void close_all();

  const std::filesystem::path& path() const { return path_; }

 private:
  // Constant after construction.
  const std::filesystem::path path_;

  // Guarded by mutex_.
  std::mutex mutex_;
  std::vector<std::unique_ptr<SQLite::Database>> idle_;
  unsigned generation_ = 0;
  std::vector<std::pair<const SQLite::Database*, unsigned>> lent_;
  std::unordered_map<const SQLite::Database*, std::unique_ptr<StatementCache>> statements_;
};

// The engine on db_path(), created on first use (which creates the data
// directory).
Engine& engine();
// Drops the process-wide engine so the next engine() opens db_path() anew.
void reset_engine_for_test();

// Opens one connection with the connection statements applied.
std::unique_ptr<SQLite::Database> open_connection(const std::filesystem::path& path);

// The size the write-ahead log is cut back to after a checkpoint.
inline constexpr int64_t WAL_SIZE_LIMIT = 8 * 1024 * 1024;

// Copies the log into the database and empties it, unless readers keep it
// busy for more than a second; true when it was emptied.
bool checkpoint_wal(const std::filesystem::path& path);

}  // namespace kv::store
