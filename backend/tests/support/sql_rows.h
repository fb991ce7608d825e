// Plain-SQL helpers for fixtures that write the rows a test starts from and
// read back what a route stored: each call runs in its own session, committed
// before it returns, so the server under test sees it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/session.h"
#include "store/settings.h"

namespace kv::testing {

struct SqlRows {
  // Runs an INSERT and returns the new row's id.
  template <class... Args>
  static int64_t insert(const std::string& sql, const Args&... args) {
    store::Session db;
    db.exec(sql, args...);
    const int64_t id = db.last_insert_id();
    db.commit();
    return id;
  }
  template <class... Args>
  static void exec(const std::string& sql, const Args&... args) {
    store::Session db;
    db.exec(sql, args...);
    db.commit();
  }
  template <class... Args>
  static std::optional<int64_t> scalar(const std::string& sql, const Args&... args) {
    store::Session db(store::SessionMode::Read);
    return db.scalar_int(sql, args...);
  }
  // The first column of the first row as text, "<none>" when there is no row.
  template <class... Args>
  static std::string text(const std::string& sql, const Args&... args) {
    store::Session db(store::SessionMode::Read);
    auto st = db.query(sql, args...);
    return st.executeStep() ? store::read_text(st.getColumn(0)) : "<none>";
  }
  static void store_setting(const std::string& key, const std::string& value) {
    store::Session db;
    store::setting_set(db, key, value);
    db.commit();
  }
};

}  // namespace kv::testing
