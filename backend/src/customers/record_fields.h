// The table of a record's fields: for each, its column (which is also its
// member in a body and in an answer), its member of the record's input
// struct, the rule of its body member and whether the column is stored
// encrypted. From one table come the body schema, the column lists of SELECT,
// INSERT and UPDATE and the binding of their parameters, in table order.
// Tables are built once and read-only afterwards; every function here is
// stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "core/clock.h"
#include "http/body_schema.h"
#include "store/session.h"

namespace kv::customers {

// A stored date column: "YYYY-MM-DD", or the date part of a stored timestamp.
std::optional<Date> read_stored_date(std::string_view stored);

template <class In>
struct RecordField {
  // A body member read by its own function instead of a rule: given the
  // member's JSON (nullptr when absent) and its location, it fills the input
  // or adds items.
  using BodyReader = void (*)(const http::Json* value, const http::Json& loc, In& out,
                              http::detail::Errors& errors);
  // A date is stored as "YYYY-MM-DD", an absent one as NULL.
  using Member = std::variant<std::string In::*, int64_t In::*, std::optional<int64_t> In::*,
                              double In::*, std::optional<Date> In::*>;
  using Rule = std::variant<std::monostate, http::TextRule, http::IntRule, http::NumberRule>;

  const char* column;
  Member member;
  Rule rule = {};                        // the body member's rule…
  BodyReader read_body = nullptr;        // …or, when set, its own reader
  std::string_view stored_default = {};  // what an empty stored text reads as
  bool encrypted = false;                // a text column stored through the column codec
};

// The body schema of the table: each field by its rule, in table order. A
// rule that does not suit its member's type is a fault of the table, thrown
// when the schema is made.
template <class In>
http::BodySchema<In> record_body_schema(std::span<const RecordField<In>> fields) {
  http::BodySchema<In> schema;
  for (const RecordField<In>& f : fields) {
    if (f.read_body) {
      schema.custom(f.column, f.read_body);
      continue;
    }
    std::visit(
        [&](auto member, const auto& rule) {
          using M = decltype(member);
          using R = std::decay_t<decltype(rule)>;
          if constexpr (std::is_same_v<M, std::string In::*> && std::is_same_v<R, http::TextRule>)
            schema.text(f.column, member, rule);
          else if constexpr (std::is_same_v<M, int64_t In::*> && std::is_same_v<R, http::IntRule>)
            schema.integer(f.column, member, rule);
          else if constexpr (std::is_same_v<M, std::optional<int64_t> In::*> &&
                             std::is_same_v<R, http::IntRule>)
            schema.optional_integer(f.column, member, rule);
          else if constexpr (std::is_same_v<M, double In::*> && std::is_same_v<R, http::NumberRule>)
            schema.number(f.column, member, rule);
          else
            throw std::logic_error(std::string("no body rule fits the field ") + f.column);
        },
        f.member, f.rule);
  }
  return schema;
}

// The columns joined by ", " with `prefix` before and `suffix` after each:
// ("", "") for a column list, ("", " = ?") for the SET of an UPDATE.
template <class In>
std::string record_columns(std::span<const RecordField<In>> fields, std::string_view prefix = "",
                           std::string_view suffix = "") {
  std::string out;
  for (const RecordField<In>& f : fields) {
    if (!out.empty()) out += ", ";
    out.append(prefix).append(f.column).append(suffix);
  }
  return out;
}

// "?, ?, …", one for each field.
template <class In>
std::string record_placeholders(std::span<const RecordField<In>> fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// Binds the fields' values of `in` to parameters `first`, `first` + 1 … in
// table order; gives the position after the last.
template <class In>
int bind_record(SQLite::Statement& st, int first, std::span<const RecordField<In>> fields,
                const In& in) {
  for (const RecordField<In>& f : fields) {
    std::visit(
        [&](auto member) {
          const auto& value = in.*member;
          using V = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<V, std::optional<Date>>) {
            std::optional<std::string> text;
            if (value) text = format_date(*value);
            store::Session::bind_param(st, first, text);
          } else if constexpr (std::is_same_v<V, std::string>) {
            if (f.encrypted)
              store::Session::bind_param(st, first, store::Secret{value});
            else
              store::Session::bind_param(st, first, value);
          } else {
            store::Session::bind_param(st, first, value);
          }
        },
        f.member);
    ++first;
  }
  return first;
}

// Reads a field's column into `out`: a text as stored (decoded when
// encrypted; NULL or "" as the field's stored_default), a number with NULL as
// 0, an optional id with NULL as none, a date as read_stored_date reads it.
template <class In>
void read_record_column(const SQLite::Column& column, const RecordField<In>& f, In& out) {
  std::visit(
      [&](auto member) {
        auto& value = out.*member;
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, std::string>) {
          value = f.encrypted ? store::read_secret(column) : store::read_text(column);
          if (value.empty()) value = f.stored_default;
        } else if constexpr (std::is_same_v<V, int64_t>) {
          value = column.isNull() ? 0 : column.getInt64();
        } else if constexpr (std::is_same_v<V, std::optional<int64_t>>) {
          value = store::read_optional_int(column);
        } else if constexpr (std::is_same_v<V, double>) {
          value = column.isNull() ? 0.0 : column.getDouble();
        } else {
          value = read_stored_date(store::read_text(column));
        }
      },
      f.member);
}

// Hands each field of `in` to put(column, value) in table order; a date as
// its "YYYY-MM-DD" text (none when absent).
template <class In, class Put>
void put_record(const In& in, std::span<const RecordField<In>> fields, Put&& put) {
  for (const RecordField<In>& f : fields) {
    std::visit(
        [&](auto member) {
          const auto& value = in.*member;
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::optional<Date>>) {
            std::optional<std::string> text;
            if (value) text = format_date(*value);
            put(f.column, text);
          } else {
            put(f.column, value);
          }
        },
        f.member);
  }
}

}  // namespace kv::customers
