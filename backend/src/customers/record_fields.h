// The table of a record's fields: for each, its column (which is also its
// member in a body and in an answer), its member of the record's input
// struct, the rule of its body member, what an empty stored value reads as,
// whether the column is stored encrypted and whether the lists answer it as
// it is. From one table come the body schema, the column lists of SELECT,
// INSERT and UPDATE and the binding of their parameters, the row reader of
// those columns and their members in an answer, in table order. Tables are
// built once and read-only afterwards; every function here is stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "http/body_schema.h"
#include "store/column_codec.h"
#include "store/session.h"

namespace kv::customers {

// A stored date column: "YYYY-MM-DD", or the date part of a stored timestamp.
std::optional<Date> read_stored_date(std::string_view stored);

// How the answers of a record give a field.
enum class FieldAnswer {
  // Under its column's name, as read, in table order.
  AsIs,
  // By the record's own writer, in the field's place: where the answer renames
  // it, gives a figure made from it, or gives it with the record it names.
  ByRecordWriter,
};

// What a row reader does with the encrypted columns.
enum class StoredSecrets {
  Decode,    // each value decoded as it is read
  AsStored,  // left as stored, for decode_record_secrets to decode in one batch
  Omit,      // left empty
};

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
  // What an empty stored text, or a NULL stored integer, reads as.
  using StoredDefault = std::variant<std::monostate, std::string_view, int64_t>;

  const char* column;
  Member member;
  Rule rule = {};                          // the body member's rule…
  BodyReader read_body = nullptr;          // …or, when set, its own reader
  StoredDefault stored_default{};          // none: "" and 0
  bool encrypted = false;                  // a text column stored through the column codec
  FieldAnswer answer = FieldAnswer::AsIs;  // how the lists' answers give it
};

// The body schema of the table: each field by its rule, in table order. A
// rule or a stored default that does not suit its member's type is a fault of
// the table, thrown when the schema is made.
template <class In>
http::BodySchema<In> record_body_schema(std::span<const RecordField<In>> fields) {
  http::BodySchema<In> schema;
  for (const RecordField<In>& f : fields) {
    std::visit(
        [&](auto member) {
          using V = std::decay_t<decltype(std::declval<In&>().*member)>;
          const bool fits =
              f.stored_default.index() == 0 ||
              (std::is_same_v<V, std::string> &&
               std::holds_alternative<std::string_view>(f.stored_default)) ||
              (std::is_same_v<V, int64_t> && std::holds_alternative<int64_t>(f.stored_default));
          if (!fits)
            throw std::logic_error(std::string("no stored default fits the field ") + f.column);
        },
        f.member);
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

// The SELECT list of the fields' columns in the table `alias` of a query,
// each under its column's name: "a.alias AS alias, …".
template <class In>
std::string record_select(std::span<const RecordField<In>> fields, std::string_view alias) {
  std::string out;
  for (const RecordField<In>& f : fields) {
    if (!out.empty()) out += ", ";
    out.append(alias).append(".").append(f.column).append(" AS ").append(f.column);
  }
  return out;
}

// Reads a field's column into `out`: a text as stored (an encrypted one as
// `secrets` says; NULL or "" as the field's stored default), an integer with
// NULL as its stored default or 0, a number with NULL as 0, an optional id
// with NULL as none, a date as read_stored_date reads it. A text keeps the
// memory `out` already holds.
template <class In>
void read_record_column(const SQLite::Column& column, const RecordField<In>& f, In& out,
                        StoredSecrets secrets = StoredSecrets::Decode) {
  std::visit(
      [&](auto member) {
        auto& value = out.*member;
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, std::string>) {
          if (f.encrypted && secrets == StoredSecrets::Decode)
            value = store::read_secret(column);
          else if (f.encrypted && secrets == StoredSecrets::Omit)
            value.clear();
          else
            value.assign(column.getText(""), size_t(column.getBytes()));
          if (const auto* d = std::get_if<std::string_view>(&f.stored_default); d && value.empty())
            value = *d;
        } else if constexpr (std::is_same_v<V, int64_t>) {
          const auto* d = std::get_if<int64_t>(&f.stored_default);
          value = !column.isNull() ? column.getInt64() : d ? *d : 0;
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

// The positions of the fields' columns in a statement that selects each
// under its column's name, in table order; resolved once per statement.
template <class In>
std::vector<int> record_positions(const SQLite::Statement& st,
                                  std::span<const RecordField<In>> fields) {
  std::vector<int> out;
  out.reserve(fields.size());
  for (const RecordField<In>& f : fields) out.push_back(st.getColumnIndex(f.column));
  return out;
}

// Reads every field of the statement's current row into `out`, each as
// read_record_column reads it, from the positions record_positions gave.
template <class In>
void read_record(const SQLite::Statement& st, std::span<const int> positions,
                 std::span<const RecordField<In>> fields, In& out,
                 StoredSecrets secrets = StoredSecrets::Decode) {
  for (size_t i = 0; i < fields.size(); ++i)
    read_record_column(st.getColumn(positions[i]), fields[i], out, secrets);
}

// Decodes the encrypted fields of records read with StoredSecrets::AsStored,
// with the keys of all their values derived in one batch first.
template <class In, class Record>
void decode_record_secrets(std::span<Record> records, std::span<const RecordField<In>> fields) {
  std::vector<std::string*> texts;
  for (Record& record : records)
    for (const RecordField<In>& f : fields)
      if (f.encrypted)
        if (auto* member = std::get_if<std::string In::*>(&f.member))
          texts.push_back(&(static_cast<In&>(record).*(*member)));
  std::vector<std::string> stored;
  stored.reserve(texts.size());
  for (const std::string* text : texts) stored.push_back(*text);
  store::prefetch_column_keys(stored);
  for (std::string* text : texts) *text = store::decode_column(*text);
}

// The position of the field of `column` in the table; a column that is no
// field is a fault of the caller, thrown.
template <class In>
size_t record_field_index(std::span<const RecordField<In>> fields, std::string_view column) {
  for (size_t i = 0; i < fields.size(); ++i)
    if (column == fields[i].column) return i;
  throw std::logic_error("no field has the column " + std::string(column));
}

// Hands each field of `in` answered as is to put(column, value) in table
// order, a date as its "YYYY-MM-DD" text (none when absent), and calls
// own(i) after the field at position i, answered as is or not: where the
// record's own writer puts a field it answers itself and the members that
// follow a field (what the record joins or works out).
template <class In, class Put, class Own>
void put_record(const In& in, std::span<const RecordField<In>> fields, Put&& put, Own&& own) {
  for (size_t i = 0; i < fields.size(); ++i) {
    const RecordField<In>& f = fields[i];
    if (f.answer == FieldAnswer::AsIs)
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
    own(i);
  }
}

// The same for a record whose answer has no members of its own among the
// fields.
template <class In, class Put>
void put_record(const In& in, std::span<const RecordField<In>> fields, Put&& put) {
  put_record(in, fields, put, [](size_t) {});
}

}  // namespace kv::customers
