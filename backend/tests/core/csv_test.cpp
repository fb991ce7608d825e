/*
 * Checks how spreadsheet exports are read: bytes become UTF-8 text, the separator is guessed, and
 * the text is split into rows of fields.
 */
#include "core/csv.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(SpreadsheetText, ByteOrderMarkDroppedAndWindows1252ReadAsExcelWritesIt) {
  EXPECT_EQ(spreadsheet_text("\xEF\xBB\xBFNombre;Tel\xC3\xA9"
                             "fono"),
            "Nombre;Teléfono");
  // 0xE9 before a plain letter is not valid UTF-8, so the text is read as Windows-1252. The
  // literals are split because a hex escape would take in a following f or a.
  EXPECT_EQ(spreadsheet_text("Tel\xE9"
                             "fono;Pe\xF1"
                             "a;\x80 5;\x93hola\x94"),
            "Teléfono;Peña;€ 5;“hola”");
  EXPECT_EQ(spreadsheet_text(""), "");
}

TEST(ReadCsv, QuotesLineEndsAndSeparators) {
  struct Case {
    const char* text;
    char separator;
    std::vector<std::vector<std::string>> rows;
  } cases[] = {
      {"a,b\r\nc,d\r\n", ',', {{"a", "b"}, {"c", "d"}}},
      {"a;b\nc;\n", ';', {{"a", "b"}, {"c", ""}}},
      {"\"x, y\",\"di \"\"hola\"\"\"\r\n\"dos\nlíneas\",z",
       ',',
       {{"x, y", "di \"hola\""}, {"dos\nlíneas", "z"}}},
      {"a,b\rc,d", ',', {{"a", "b"}, {"c", "d"}}},
      {"\n,\n", ',', {{""}, {"", ""}}},
      {"", ',', {}},
  };
  // A final line end adds no row, but an empty line is a row with one empty field.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_csv(c.text, c.separator, 100), c.rows);
  }
  EXPECT_EQ(read_csv("1\n2\n3\n4\n", ',', 2).size(), 3u);  // one more than the bound
  // Commas inside quotes or on later lines do not count. In the next case each separator occurs
  // once, and the comma wins.
  EXPECT_EQ(guess_csv_separator("Nombre;Teléfono;\"a,b,c\"\nx,y,z,w"), ';');
  EXPECT_EQ(guess_csv_separator("Nombre,Teléfono;x\n"), ',');
}

}  // namespace
}  // namespace kv
