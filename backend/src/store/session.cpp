#include "store/session.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/memory_trim.h"
#include "store/column_codec.h"

namespace kv::store {

namespace {

// What a pooled connection may keep of its page cache between sessions: a
// page of notifications or payments (under 1 MiB) stays warm for the next
// poll, while sixteen connections keep at most 16 MiB.
constexpr int CACHE_KEPT_BYTES = 1024 * 1024;

// A session that read a large list filled its connection's page cache: the
// connection goes back to the pool with that cache emptied (the pages stay in
// the system's file cache), so that sixteen idle connections do not keep
// sixteen copies of the same pages. What the reading built and freed (rows,
// an answer's tree) sits in the arena of its thread, pinned there by the
// long-lived blocks around it, and goes back to the system too, soon and on
// another thread (core/memory_trim.h).
void release_large_cache(SQLite::Database& conn) {
  int used = 0, highest = 0;
  if (sqlite3_db_status(conn.getHandle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0) !=
          SQLITE_OK ||
      used <= CACHE_KEPT_BYTES)
    return;
  sqlite3_db_release_memory(conn.getHandle());
  return_free_memory_soon();
}

}  // namespace

Session::Session(SessionMode mode, Engine* eng) : engine_(eng ? eng : &engine()), mode_(mode) {}

Session::~Session() {
  if (!db_) return;
  try {
    if (in_tx_) run_cached("ROLLBACK");
  } catch (...) {
    broken_ = true;
  }
  if (!broken_) release_large_cache(*db_);
  engine_->finish(std::move(db_), in_tx_, !broken_);
}

SQLite::Database& Session::db() {
  if (!in_tx_) {
    // Waits while the engine is suspended; a connection it retired meanwhile
    // is replaced by a fresh one.
    if (StatementCache* fresh = engine_->begin_transaction(db_)) statements_ = fresh;
    try {
      if (const int64_t pages = engine_->page_limit())
        db_->exec("PRAGMA max_page_count=" + std::to_string(pages));
      run_cached(mode_ == SessionMode::Write ? "BEGIN IMMEDIATE" : "BEGIN");
    } catch (...) {
      engine_->end_transaction();
      throw;
    }
    in_tx_ = true;
  }
  return *db_;
}

SQLite::Statement& Session::prepared(std::string_view sql) {
  db();
  return cached(sql);
}

SQLite::Statement& Session::cached(std::string_view sql) {
  // Statements built from changing text would grow the cache without end.
  constexpr size_t MAX_STATEMENTS = 128;
  std::string key(sql);
  auto it = statements_->find(key);
  if (it == statements_->end()) {
    if (statements_->size() >= MAX_STATEMENTS && statements_in_use_ == 0) statements_->clear();
    auto st = std::make_unique<SQLite::Statement>(*db_, key);
    it = statements_->emplace(std::move(key), std::move(st)).first;
  }
  return *it->second;
}

void Session::run_cached(const char* sql) {
  Prepared p(*this, cached(sql));
  p.st.exec();
}

Session::Prepared::~Prepared() {
  --session_.statements_in_use_;
  st.tryReset();
  try {
    st.clearBindings();
  } catch (...) {
    // Bindings are overwritten at the next use anyway.
  }
}

int64_t Session::last_insert_id() { return db().getLastInsertRowid(); }

void Session::commit() {
  if (!in_tx_) return;
  try {
    run_cached("COMMIT");
  } catch (...) {
    // A failed COMMIT may leave the transaction open: end it so nothing of it
    // survives, then report the failure.
    try {
      if (!db_->getHandle() || sqlite3_get_autocommit(db_->getHandle()) == 0)
        run_cached("ROLLBACK");
    } catch (...) {
      broken_ = true;
    }
    end_transaction();
    throw;
  }
  end_transaction();
}

void Session::rollback() {
  if (!in_tx_) return;
  try {
    run_cached("ROLLBACK");
  } catch (...) {
    broken_ = true;
  }
  end_transaction();
}

void Session::end_transaction() {
  in_tx_ = false;
  savepoint_depth_ = 0;
  engine_->end_transaction();
}

void Session::begin_savepoint() { db().exec(fmt::format("SAVEPOINT sp{}", ++savepoint_depth_)); }

void Session::end_savepoint(bool keep) {
  const int depth = savepoint_depth_--;
  if (!keep) db_->exec(fmt::format("ROLLBACK TO sp{}", depth));
  db_->exec(fmt::format("RELEASE sp{}", depth));
}

void Session::bind_one(SQLite::Statement& st, int i, const Secret& v) {
  st.bind(i, encode_column(v.plain));
}

std::string read_secret(const SQLite::Column& column) {
  if (column.isNull()) return "";
  return decode_column(column.getString());
}

std::string read_text(const SQLite::Column& column) {
  return column.isNull() ? std::string() : column.getString();
}

std::string read_text_or(const SQLite::Column& column, std::string_view fallback) {
  std::string text = read_text(column);
  return text.empty() ? std::string(fallback) : text;
}

std::optional<std::string> read_optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

std::optional<int64_t> read_optional_int(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getInt64();
}

}  // namespace kv::store
