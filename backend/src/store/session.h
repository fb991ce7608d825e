// A database session: one unit of work on one pooled connection. The
// transaction begins at the first statement (BEGIN IMMEDIATE for a writing
// session, so two writers queue on the write lock instead of failing on a
// stale snapshot) and ends with commit() or rollback(); what is not committed
// is rolled back when the session closes. A session belongs to one request or
// one job at a time and is not shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "store/engine.h"

namespace kv::store {

enum class SessionMode { Read, Write };

// A value for an encrypted column: bound through the column codec.
struct Secret {
  std::string_view plain;
};
// A value for an encrypted column that encode_columns() already encoded.
struct Encoded {
  std::string_view stored;
};

class Session {
 public:
  explicit Session(SessionMode mode = SessionMode::Write, Engine* eng = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A statement of the connection's cache in use, reset (bindings cleared)
  // when the use ends, so it holds no read position between uses. While one
  // is in use the cache drops no statement.
  class Prepared {
   public:
    Prepared(Session& session, SQLite::Statement& s) : st(s), session_(session) {
      ++session_.statements_in_use_;
    }
    ~Prepared();
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    SQLite::Statement& st;

   private:
    Session& session_;
  };

  // The connection, inside this session's transaction.
  SQLite::Database& db();

  // A prepared statement with its parameters bound (1-based, in order).
  template <class... Args>
  SQLite::Statement query(std::string_view sql, const Args&... args) {
    SQLite::Statement st(db(), std::string(sql));
    int i = 1;
    (bind_one(st, i++, args), ...);
    return st;
  }
  // A hot query kept prepared on the connection for later sessions, with its
  // parameters bound: step `.st` while the handle lives; the statement is
  // reset when it ends. The same SQL must not be read twice at once.
  template <class... Args>
  [[nodiscard]] Prepared cached_query(std::string_view sql, const Args&... args) {
    SQLite::Statement& st = prepared(sql);
    int i = 1;
    (bind_one(st, i++, args), ...);
    return Prepared(*this, st);
  }
  // Runs a statement that returns no rows; gives the number of changed rows.
  // The statement stays prepared on the connection for later sessions.
  template <class... Args>
  int exec(std::string_view sql, const Args&... args) {
    Prepared p(*this, prepared(sql));
    int i = 1;
    (bind_one(p.st, i++, args), ...);
    return p.st.exec();
  }
  // First column of the first row, or nullopt when no row. The statement
  // stays prepared on the connection for later sessions.
  template <class... Args>
  std::optional<int64_t> scalar_int(std::string_view sql, const Args&... args) {
    Prepared p(*this, prepared(sql));
    int i = 1;
    (bind_one(p.st, i++, args), ...);
    if (!p.st.executeStep() || p.st.getColumn(0).isNull()) return std::nullopt;
    return p.st.getColumn(0).getInt64();
  }

  // Runs a statement that returns no rows, its parameters bound by
  // `bind(statement)` (with bind_param); kept prepared as exec's statements.
  // For a statement whose parameters are a list made at run time.
  template <class Bind>
  int exec_bound(std::string_view sql, Bind&& bind) {
    Prepared p(*this, prepared(sql));
    bind(p.st);
    return p.st.exec();
  }
  // Binds parameter `i` (1-based) of `st` as query() and exec() bind theirs.
  template <class V>
  static void bind_param(SQLite::Statement& st, int i, const V& v) {
    bind_one(st, i, v);
  }

  int64_t last_insert_id();
  void commit();
  void rollback();
  SessionMode mode() const { return mode_; }

  // Runs fn inside a savepoint: released when fn returns, rolled back to
  // (and released) when it throws, the exception passing on.
  template <class Fn>
  auto savepoint(Fn&& fn) {
    begin_savepoint();
    try {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        end_savepoint(true);
      } else {
        auto r = fn();
        end_savepoint(true);
        return r;
      }
    } catch (...) {
      end_savepoint(false);
      throw;
    }
  }

 private:
  static void bind_one(SQLite::Statement& st, int i, std::nullptr_t) { st.bind(i); }
  static void bind_one(SQLite::Statement& st, int i, const std::string& v) { st.bind(i, v); }
  static void bind_one(SQLite::Statement& st, int i, std::string_view v) {
    st.bind(i, std::string(v));
  }
  static void bind_one(SQLite::Statement& st, int i, const char* v) { st.bind(i, v); }
  static void bind_one(SQLite::Statement& st, int i, double v) { st.bind(i, v); }
  static void bind_one(SQLite::Statement& st, int i, bool v) { st.bind(i, v ? 1 : 0); }
  static void bind_one(SQLite::Statement& st, int i, const Secret& v);
  static void bind_one(SQLite::Statement& st, int i, const Encoded& v) {
    st.bind(i, std::string(v.stored));
  }
  template <class T>
  requires std::is_integral_v<T>
  static void bind_one(SQLite::Statement& st, int i, T v) { st.bind(i, static_cast<int64_t>(v)); }
  template <class T>
  static void bind_one(SQLite::Statement& st, int i, const std::optional<T>& v) {
    if (v)
      bind_one(st, i, *v);
    else
      st.bind(i);
  }

  void begin_savepoint();
  void end_savepoint(bool keep);
  // The cached statement of `sql` on the connection (db() already called).
  SQLite::Statement& cached(std::string_view sql);
  SQLite::Statement& prepared(std::string_view sql);
  // Runs a transaction statement (BEGIN, COMMIT, ROLLBACK) kept prepared.
  void run_cached(const char* sql);
  // Ends the transaction's bookkeeping here and in the engine.
  void end_transaction();

  Engine* engine_;
  SessionMode mode_;
  std::unique_ptr<SQLite::Database> db_;
  // Statements of exec() and scalar_int(): the connection's cache, kept by
  // the engine while the connection stays pooled.
  StatementCache* statements_ = nullptr;
  int statements_in_use_ = 0;
  bool in_tx_ = false;
  bool broken_ = false;
  int savepoint_depth_ = 0;
};

// Reads an encrypted column: the stored value decoded by the column codec.
// A NULL reads as "".
std::string read_secret(const SQLite::Column& column);
// Reads a text column; NULL reads as "".
std::string read_text(const SQLite::Column& column);
// Reads a text column; NULL or "" reads as `fallback`.
std::string read_text_or(const SQLite::Column& column, std::string_view fallback);
std::optional<std::string> read_optional_text(const SQLite::Column& column);
std::optional<int64_t> read_optional_int(const SQLite::Column& column);

}  // namespace kv::store
