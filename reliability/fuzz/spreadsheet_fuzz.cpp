// The readers of an imported spreadsheet, fed any bytes: the text decoding
// (always UTF-8 out), the CSV reader under its row bound, the header search
// and the readers of amounts and dates over every cell. None may throw.
#include <cstdlib>

#include "core/csv.h"
#include "core/text.h"
#include "customers/import_sheet.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv::customers;
  const std::string text = kv::spreadsheet_text(kv::fuzz::as_text(data, size));
  if (!kv::is_valid_utf8(text)) std::abort();
  constexpr size_t MAX_ROWS = 64;
  const auto fields = kv::read_csv(text, kv::guess_csv_separator(text), MAX_ROWS);
  if (fields.size() > MAX_ROWS + 1) std::abort();
  std::vector<SheetRow> rows;
  for (const auto& r : fields) {
    SheetRow row;
    for (const auto& f : r) {
      Cell c{f, std::nullopt};
      if (const auto d = read_sheet_date(c); d && !std::chrono::year_month_day(*d).ok())
        std::abort();
      (void)read_amount(c);
      (void)fold_name(f);
      row.push_back(std::move(c));
    }
    rows.push_back(std::move(row));
  }
  const SheetLayout layout = find_layout(rows);
  if (layout.header_row && *layout.header_row >= rows.size()) std::abort();
  return 0;
}
