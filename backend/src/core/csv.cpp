/*
 * Turns spreadsheet bytes into rows and values into CSV fields, keeping no state between calls.
 * Reading goes in order: spreadsheet_text() gives UTF-8 without the mark, guess_csv_separator()
 * looks at the first line, and read_csv() splits with that separator. For writing, csv_inert() has
 * to come before csv_quote(): once quoted, a text begins with a double quote and its formula sign
 * is no longer seen.
 */
#include "core/csv.h"

#include "core/text.h"

// Implementation notes.
// Windows-1252 is Latin-1 except for 0x80-0x9F, where it holds the euro
// sign, typographic quotes and dashes; its five unassigned bytes read as
// U+FFFD. The reader is a small state machine over bytes: separators, quotes
// and line ends are ASCII, so UTF-8 passes through untouched.

namespace kv {

namespace {

// The code points of Windows-1252's bytes 0x80 to 0x9F.
constexpr char32_t CP1252_HIGH[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Writes at most three bytes, so cp must be below 0x10000, as the table's values and Latin-1 are.
// The euro sign 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string spreadsheet_text(std::string_view bytes) {
  if (starts_with(bytes, UTF8_BOM)) bytes.remove_prefix(UTF8_BOM.size());
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (unsigned char c : bytes) {
    if (c < 0x80)
      out += char(c);
    else
      append_utf8(out, c < 0xA0 ? CP1252_HIGH[c - 0x80] : char32_t(c));
  }
  return out;
}

char guess_csv_separator(std::string_view text) {
  size_t commas = 0, semicolons = 0;
  bool quoted = false;
  for (char c : text) {
    // A doubled quote flips the state twice and so leaves it as it was; line breaks inside quotes
    // don't end the first line.
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\n' || c == '\r') break;
    if (c == ',') ++commas;
    if (c == ';') ++semicolons;
  }
  return semicolons > commas ? ';' : ',';
}

std::vector<std::vector<std::string>> read_csv(std::string_view text, char separator,
                                               size_t max_rows) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, field_started = false;
  const auto end_field = [&] {
    row.push_back(std::move(field));
    // A moved-from string has an unspecified value, so it is cleared before reuse.
    field.clear();
    field_started = false;
  };
  const auto end_row = [&] {
    end_field();
    rows.push_back(std::move(row));
    row.clear();
  };
  for (size_t i = 0; i < text.size() && rows.size() <= max_rows; ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
      continue;
    }
    // A quote opens a quoted field only at its start; later ones are plain text, so 5"x stays 5"x.
    // The flag stays set after the closing quote.
    if (c == '"' && !field_started) {
      quoted = field_started = true;
    } else if (c == separator) {
      end_field();
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_row();
    } else {
      field += c;
      field_started = true;
    }
  }
  // Ends a last line that has no line break. field_started makes a lone "" count as a row with one
  // empty field.
  if ((!field.empty() || field_started || !row.empty()) && rows.size() <= max_rows) end_row();
  return rows;
}

std::string csv_quote(std::string_view value, char separator) {
  // The closing '\0' ends the set for find_first_of(), which takes it as a C string.
  const char special[] = {separator, '"', '\r', '\n', '\0'};
  if (value.find_first_of(special) == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

bool csv_runs_as_formula(std::string_view value) {
  return !value.empty() &&
         std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos;
}

std::string csv_inert(std::string_view value) {
  if (!csv_runs_as_formula(value)) return std::string(value);
  return "'" + std::string(value);
}

}  // namespace kv
