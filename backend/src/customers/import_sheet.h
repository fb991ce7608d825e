// The spreadsheet an import reads: its cells, the columns' headers and the
// fields they fill (guessed from Spanish headers, changeable by the user),
// and the readers of the values a shop types in a sheet (amounts the
// Chilean way, dates as DD/MM/YYYY, YYYY-MM-DD or Excel day numbers). Pure
// functions and plain values, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace kv::customers {

// What an import accepts at most.
inline constexpr size_t IMPORT_MAX_BYTES = 10 * 1024 * 1024;
inline constexpr size_t IMPORT_MAX_ROWS = 50000;
inline constexpr size_t IMPORT_MAX_COLUMNS = 50;

// One cell: its text, and its value when the sheet holds a number (an XLSX
// cell read by the browser; a CSV holds texts only).
struct Cell {
  std::string text;
  std::optional<double> number;
};
using SheetRow = std::vector<Cell>;

// The fields a column can fill, in the order the preview lists them.
enum class ImportField {
  Name,
  WhatsApp,
  Phone,
  Email,
  Telegram,
  Country,
  Notes,
  Service,
  Account,
  Profile,
  Pin,
  Start,
  End,
  Price
};
inline constexpr size_t IMPORT_FIELD_COUNT = 14;

struct FieldInfo {
  ImportField field;
  std::string_view key;    // the field's name in the JSON of the routes
  std::string_view label;  // what the user reads
};
extern const std::array<FieldInfo, IMPORT_FIELD_COUNT> IMPORT_FIELDS;

// The field of a JSON key; nullopt for an unknown key.
std::optional<ImportField> import_field_by_key(std::string_view key);
const FieldInfo& field_info(ImportField f);

// The column of each field (nullopt: not in the sheet), by field.
using ColumnMap = std::array<std::optional<size_t>, IMPORT_FIELD_COUNT>;

// A sheet as found: the row that holds the headers (index into rows), the
// headers, and the fields guessed from them.
struct SheetLayout {
  std::optional<size_t> header_row;  // nullopt for a sheet without rows
  std::vector<std::string> headers;
  ColumnMap guessed{};
};

// Finds the header row among the first rows (the one whose cells name the
// most fields, so a title row or a merged group row above it is passed
// over) and guesses each column's field from its header, without regard to
// accents or case. A "Teléfono" column fills the WhatsApp number when no
// column is named for WhatsApp.
SheetLayout find_layout(const std::vector<SheetRow>& rows);

// A text folded for comparing names: trimmed, ASCII lower case, the accents
// of Spanish letters dropped (á as a, ñ as n), inner blanks collapsed.
std::string fold_name(std::string_view text);

// An amount as typed: "4.990", "$4.990", "4990", "4.990,50", "4,5"; a point
// followed by groups of three digits separates thousands (the Chilean way),
// a comma separates decimals. nullopt for a text that is no amount.
std::optional<double> read_amount(const Cell& cell);

// A date as typed: "DD/MM/YYYY" (also with "-" or "." and a two-digit
// year), "YYYY-MM-DD" (a time after it ignored) or an Excel day number
// (of the years 2000 to 2199).
// nullopt for a text that is no date, or a day that does not exist.
std::optional<Date> read_sheet_date(const Cell& cell);

}  // namespace kv::customers
