// Bringing clients and their subscriptions in from a spreadsheet. Every row
// goes through the rules of the client and subscription routes (their
// bodies, the WhatsApp check, duplicates, the account's capacity); a row
// that breaks one is refused with its Spanish reason and leaves nothing
// behind. A preview runs the same work and rolls it back, so what it
// announces is what applying does. Functions work in the caller's writing
// session; no state of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "customers/import_sheet.h"
#include "store/session.h"

namespace kv::customers {

enum class RowOutcome {
  NewClient,  // a client is created (with its subscription, if the row has one)
  Matched,    // an active client was found by WhatsApp number or by name
  Refused,    // nothing of the row is written; `reason` says why
  Empty       // a row without any value
};

struct ImportedRow {
  size_t line = 0;  // the row's number in the sheet, from 1
  RowOutcome outcome = RowOutcome::Empty;
  std::string matched_by;  // "phone" or "name" for a match
  std::optional<int64_t> client_id;
  std::string client_name;
  std::optional<int64_t> subscription_id;
  std::string service_name, end_date;  // of the subscription
  bool message_queued = false;
  std::string reason;
};

struct ImportCounts {
  size_t rows = 0, new_clients = 0, matched_clients = 0, subscriptions = 0, refused = 0, empty = 0,
         messages = 0;
};

struct ImportOptions {
  // Queue each created subscription's access message (its invite link on a
  // family-plan account). Off, the import queues nothing.
  bool queue_access_messages = false;
};

struct ImportResult {
  std::vector<ImportedRow> rows;
  ImportCounts counts;
};

// Imports the rows below the header row, each column filling the field the
// map gives it, in the caller's session (which the caller commits, or rolls
// back for a preview). A refused row is undone alone; a failure that is no
// refusal (the database) passes on, and the caller's transaction holds
// nothing of the import once it rolls back.
ImportResult import_rows(store::Session& db, const std::vector<SheetRow>& rows, size_t header_row,
                         const ColumnMap& columns, const ImportOptions& options);

// The report of an import as CSV for Excel in Spanish (";", a byte-order
// mark, inert texts): one line per row with its outcome and reason.
std::string import_report_csv(const ImportResult& result);

// The Spanish word of an outcome, as the report writes it.
std::string_view outcome_label(RowOutcome outcome);

}  // namespace kv::customers
