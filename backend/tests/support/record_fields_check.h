// Checks of a record's field table against the real database: that the table
// and the columns the store keeps itself name every column of the record's
// table exactly once, that a body's values reached their columns (an
// encrypted one decoded), and that they came back in an answer, in table
// order. For tests that run on a fresh database; each check reads in its own
// session.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "customers/record_fields.h"
#include "store/session.h"

namespace kv::testing {

template <class In>
void expect_fields_name_every_column(const std::string& table,
                                     std::span<const customers::RecordField<In>> fields,
                                     std::span<const std::string_view> own_columns) {
  std::set<std::string> columns;
  {
    store::Session db(store::SessionMode::Read);
    auto st = db.query("SELECT name FROM pragma_table_info(?)", table);
    while (st.executeStep()) columns.insert(store::read_text(st.getColumn(0)));
  }
  std::multiset<std::string> named(own_columns.begin(), own_columns.end());
  for (const auto& f : fields) named.insert(f.column);
  const std::set<std::string> once(named.begin(), named.end());
  EXPECT_EQ(once.size(), named.size()) << "a column of " << table << " is named twice";
  EXPECT_EQ(once, columns) << table;
}

// Every field's member of `body` equals its stored column in row `id`.
template <class In>
void expect_body_stored(const std::string& table,
                        std::span<const customers::RecordField<In>> fields, int64_t id,
                        const nlohmann::ordered_json& body) {
  store::Session db(store::SessionMode::Read);
  for (const auto& f : fields) {
    SCOPED_TRACE(f.column);
    ASSERT_TRUE(body.contains(f.column));
    const std::string column = f.column;
    if (f.encrypted) {
      auto st = db.query("SELECT " + column + " FROM " + table + " WHERE id = ?", id);
      ASSERT_TRUE(st.executeStep());
      EXPECT_NE(store::read_text(st.getColumn(0)), body[column].get<std::string>());
      EXPECT_EQ(store::read_secret(st.getColumn(0)), body[column].get<std::string>());
      continue;
    }
    // The body's value as SQL gives it (a number, a text or NULL).
    EXPECT_EQ(
        db.scalar_int("SELECT " + column + " IS json_extract(?, ?) FROM " + table + " WHERE id = ?",
                      body.dump(), "$.\"" + column + "\"", id),
        1)
        << body[column].dump();
  }
}

// Every field's member of `body` is in `answer` with the body's value (a day
// as its "YYYY-MM-DD" text), and the fields come in table order: a field
// answered as is under its column's name, one that the record's own writer
// answers under the name `answered_as` gives it (which must name each such
// field).
template <class In>
void expect_body_answered(std::span<const customers::RecordField<In>> fields,
                          const nlohmann::ordered_json& body, const nlohmann::ordered_json& answer,
                          const std::map<std::string, std::string>& answered_as = {}) {
  std::vector<std::string> names;
  for (const auto& [name, value] : answer.items()) names.push_back(name);
  ptrdiff_t previous = -1;
  for (const auto& f : fields) {
    SCOPED_TRACE(f.column);
    std::string name = f.column;
    if (f.answer != customers::FieldAnswer::AsIs) {
      const auto renamed = answered_as.find(name);
      ASSERT_NE(renamed, answered_as.end())
          << "the record's writer answers this field: say under which member";
      name = renamed->second;
    }
    const auto at = std::find(names.begin(), names.end(), name);
    ASSERT_NE(at, names.end()) << name << " is not in the answer " << answer.dump();
    EXPECT_GT(at - names.begin(), previous) << name << " comes before the field it follows";
    previous = at - names.begin();
    EXPECT_EQ(answer.at(name), body.at(f.column)) << name;
  }
}

}  // namespace kv::testing
