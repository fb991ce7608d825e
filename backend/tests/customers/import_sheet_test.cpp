/*
 * Checks, without server or database, how single sheet cells become amounts and dates and how the
 * header row of a sheet is found. The cell tests are tables of an input Cell and the expected
 * value, where std::nullopt means that the cell is refused. The layout test feeds whole rows to
 * find_layout and reads back the column guessed for each field.
 */
#include "customers/import_sheet.h"

#include <gtest/gtest.h>

namespace kv::customers {
namespace {

// A cell holds either text or a number; the readers treat the two differently, so each test picks
// the kind it needs.
Cell text(const char* t) { return Cell{t, std::nullopt}; }
Cell number(double v) { return Cell{"", v}; }

// One point followed by three digits groups thousands ("4.990" is 4990), while fewer digits make
// it a decimal point ("4.99" stays 4.99). When both signs occur, the last one is the decimal:
// "4.990,50" is 4990.5 and "1,234.56" is 1234.56. A numeric cell is taken as it is, so 12.345 is
// not read as thousands. Negative amounts are read, not refused, at this level.
TEST(ReadAmount, ChileanThousandsPointsDecimalCommasAndRefusals) {
  struct Case {
    Cell in;
    std::optional<double> out;
  } cases[] = {
      {text("4.990"), 4990},
      {text("$4.990"), 4990},
      {text("$ 4.990"), 4990},
      {text("4990"), 4990},
      {text("1.234.567"), 1234567},
      {text("4.990,50"), 4990.5},
      {text("4,5"), 4.5},
      {text("4.5"), 4.5},
      {text("4.99"), 4.99},
      {text("1,234.56"), 1234.56},
      {text("1,234,567"), 1234567},
      {text("CLP 5.000"), 5000},
      {text("-4.990"), -4990},
      {text(" 0 "), 0},
      {number(12.345), 12.345},
      {text("gratis"), std::nullopt},
      {text(""), std::nullopt},
      {text("4..9"), std::nullopt},
      {text("4.9.9"), std::nullopt},
      {text("1e5"), std::nullopt},
      {text("--5"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.number ? std::to_string(*c.in.number) : c.in.text);
    EXPECT_EQ(read_amount(c.in), c.out);
  }
}

// Day numbers count from Excel's epoch, so 45413 is 2024-05-01, also when it arrives as text. The
// last one accepted is 109574, 2199-12-31. Small numbers such as 31 or 2024 are refused rather
// than read as dates, and so is a day number with a fraction.
TEST(ReadSheetDate, DayFirstIsoAndExcelDayNumbers) {
  struct Case {
    Cell in;
    std::optional<std::string> out;
  } cases[] = {
      {text("31/05/2024"), "2024-05-31"},
      {text("1/5/2024"), "2024-05-01"},
      {text("01-05-2024"), "2024-05-01"},
      {text("01.05.24"), "2024-05-01"},
      {text("2024-05-01"), "2024-05-01"},
      {text("2024-05-01 00:00:00"), "2024-05-01"},
      {text("2024-05-01T00:00:00.000Z"), "2024-05-01"},
      {text("45413"), "2024-05-01"},
      {number(45413), "2024-05-01"},
      {number(36526), "2000-01-01"},
      {text("29/02/2024"), "2024-02-29"},
      {text("29/02/2023"), std::nullopt},
      {text("31/02/2024"), std::nullopt},
      {text("13/13/2024"), std::nullopt},
      {text("mañana"), std::nullopt},
      {text("05/2024"), std::nullopt},
      {number(45413.5), std::nullopt},
      {number(31), std::nullopt},
      {text("2024"), std::nullopt},
      {number(109574), "2199-12-31"},
      {number(109575), std::nullopt},
      {number(-1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.number ? std::to_string(*c.in.number) : c.in.text);
    const auto d = read_sheet_date(c.in);
    // Compared as formatted text, so that a failure prints a readable date; a refusal stays
    // std::nullopt.
    EXPECT_EQ(d ? std::optional(format_date(*d)) : std::nullopt, c.out);
  }
}

TEST(FindLayout, PassesTitleAndGroupRowsAndGuessesFieldsFromSpanishHeaders) {
  const std::vector<SheetRow> rows = {
      {text("Listado de clientes")},
      {},
      {text("Cliente"), text(""), text("Suscripción")},
      {text(" NOMBRE "), text("Teléfono"), text("Correo"), text("Fecha de Vencimiento"),
       text("Nombre del servicio"), text("Monto $"), text("Observaciones"), text("WSP")},
      {text("Ana"), text("+56912345678")},
  };
  const SheetLayout layout = find_layout(rows);
  // The index counts from 0 and includes the title, the empty row and the group row. It is an
  // ASSERT because the checks below index into the headers found. The group row also holds
  // "Cliente", yet must not be taken for the header.
  ASSERT_EQ(layout.header_row, 3u);
  EXPECT_EQ(layout.headers[0], "NOMBRE");
  // guessed is indexed by the value of the field and holds a column index, or std::nullopt when no
  // header suits the field.
  const auto at = [&](ImportField f) { return layout.guessed[size_t(f)]; };
  EXPECT_EQ(at(ImportField::Name), 0u);
  EXPECT_EQ(at(ImportField::Phone), 1u);  // a WhatsApp column exists
  EXPECT_EQ(at(ImportField::Email), 2u);
  EXPECT_EQ(at(ImportField::End), 3u);
  EXPECT_EQ(at(ImportField::Service), 4u);
  EXPECT_EQ(at(ImportField::Price), 5u);
  EXPECT_EQ(at(ImportField::Notes), 6u);
  EXPECT_EQ(at(ImportField::WhatsApp), 7u);
  EXPECT_EQ(at(ImportField::Start), std::nullopt);
  EXPECT_EQ(fold_name("  José   ÑUÑEZ Ü "), "jose nunez u");
}

}  // namespace
}  // namespace kv::customers
