// The statements a request runs, captured on the server's own connections
// with their values, and replayed on a connection of their own: the bare-SQL
// reference the route benchmarks print beside a route's time. Capture is
// process-wide; one capture at a time.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "store/engine.h"

namespace kv::bench {

struct StatementCapture {
  std::mutex mutex;
  bool on = false;
  std::vector<std::string> statements;
};

inline StatementCapture& statement_capture() {
  static StatementCapture capture;
  return capture;
}

inline int on_statement_profile(unsigned type, void*, void* stmt, void*) {
  if (type != SQLITE_TRACE_PROFILE) return 0;
  StatementCapture& c = statement_capture();
  std::lock_guard lock(c.mutex);
  if (!c.on) return 0;
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
  if (!sql) return 0;
  std::string text = sql;
  sqlite3_free(sql);
  for (const char* tx : {"BEGIN", "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK"})
    if (text == tx) return 0;
  // The full-text table's own statements on its shadow tables run inside
  // the search statement; replaying them would count them twice.
  if (text.find("'main'.'") != std::string::npos) return 0;
  c.statements.push_back(std::move(text));
  return 0;
}

// Puts `n` traced connections into the engine's pool: sequential requests
// only ever use those.
inline void trace_pooled_connections(int n = 4) {
  std::vector<std::unique_ptr<SQLite::Database>> held;
  for (int i = 0; i < n; ++i) held.push_back(store::engine().acquire());
  for (auto& db : held)
    sqlite3_trace_v2(db->getHandle(), SQLITE_TRACE_PROFILE, on_statement_profile, nullptr);
  for (auto& db : held) store::engine().release(std::move(db));
}

// The statements `fn` ran on the traced connections.
template <class Fn>
std::vector<std::string> capture_statements(Fn&& fn) {
  StatementCapture& c = statement_capture();
  {
    std::lock_guard lock(c.mutex);
    c.on = true;
    c.statements.clear();
  }
  fn();
  std::lock_guard lock(c.mutex);
  c.on = false;
  return std::move(c.statements);
}

// Replays statements in one read transaction on `db`, stepping every row.
inline void run_bare(SQLite::Database& db, const std::vector<std::string>& statements) {
  db.exec("BEGIN");
  for (const std::string& sql : statements) {
    SQLite::Statement st(db, sql);
    while (st.executeStep()) {
    }
  }
  db.exec("COMMIT");
}

}  // namespace kv::bench
