// Comma-separated text both ways: reading a spreadsheet's CSV export (its
// bytes turned to UTF-8, its separator guessed, its quoted fields) and
// writing fields that open well in a spreadsheet (quoted when needed, and a
// text that a spreadsheet would run as a formula made inert). Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The UTF-8 byte-order mark.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// A file's text as UTF-8: a leading byte-order mark dropped; bytes that are
// not UTF-8 read as Windows-1252 (what Excel writes in Spanish).
std::string spreadsheet_text(std::string_view bytes);

// The separator of a CSV text: ';' when its first line holds more
// semicolons (outside quotes) than commas, else ','.
char guess_csv_separator(std::string_view text);

// The rows of a CSV text: fields split at `separator`, quoted fields read
// with their doubled quotes and line breaks, lines ended by LF, CR LF or
// CR. A last empty line is no row. `max_rows` bounds the rows read; the
// reading stops after max_rows + 1 so a caller can tell "too many".
std::vector<std::vector<std::string>> read_csv(std::string_view text, char separator,
                                               size_t max_rows);

// A field as it is, or between double quotes (inner quotes doubled) when it
// holds the separator, a double quote, CR or LF.
std::string csv_quote(std::string_view value, char separator = ',');

// Whether a spreadsheet would read the text as a formula: it begins with
// "=", "+", "-", "@", a tab or a carriage return.
bool csv_runs_as_formula(std::string_view value);

// A text field made inert: an apostrophe before a text that would run as a
// formula, the text unchanged otherwise. Only for texts: numbers written by
// the program keep their sign.
std::string csv_inert(std::string_view value);

}  // namespace kv
