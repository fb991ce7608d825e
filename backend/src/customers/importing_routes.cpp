/*
 * Turns an uploaded spreadsheet into the JSON answer of an import, for a trial run and for the
 * real one. Both routes take one path: the multipart form is collected, its rows come from the
 * browser's JSON or from the CSV file, the header row is found, the user's mapping is laid over
 * the guess, and the rows are imported in the request's session. Only the stage differs, deciding
 * whether that session is rolled back or committed, whether access messages are queued, and which
 * ids the answer shows. Input that can't be used at all ends the request with an HttpError, while
 * a refused row is reported among the results.
 */
#include "customers/importing_routes.h"

#include <fmt/format.h>

#include "core/csv.h"
#include "customers/importing.h"
#include "messaging/subscription_messages.h"

// Implementation notes.
// The form is read into memory part by part, each bounded on its own (a
// CSV file by the import's size, the browser's rows by a larger bound since
// JSON is bulkier than the XLSX it came from); the sheet is then bounded by
// rows and columns before any row is looked at. The server keeps nothing
// between the preview and the apply: the browser sends the file again with
// the mapping the user settled on, and the same rules give the same
// outcomes (unless the data changed in between, which the apply's answer
// then shows).

namespace kv::customers {

namespace {

using http::HttpError;
using http::Json;

// With a 10 MiB import limit this gives 30 MiB for the rows and 31 MiB for the whole form; the
// extra MiB leaves room for the mapping, the flag and the multipart framing.
constexpr size_t MAX_ROWS_JSON_BYTES = 3 * IMPORT_MAX_BYTES;
constexpr size_t MAX_FORM_BYTES = MAX_ROWS_JSON_BYTES + 1024 * 1024;

// The optionals tell a part that was not sent from one sent empty: an empty `file` still counts as
// present in sheet_rows.
struct ImportForm {
  std::optional<std::string> file, rows, mapping;
  bool queue_messages = false;
};

// The first callback runs at the start of a part and points `current` at the string to fill; the
// second appends each chunk there. Unknown parts go to `other`, so they are read and bounded too,
// then dropped.
ImportForm read_import_form(http::BodyStream& body) {
  ImportForm form;
  std::string* current = nullptr;
  std::string other;
  std::string queue;
  size_t limit = 0;
  const bool is_form = body.read_form(
      [&](const httplib::MultipartFormData& part) {
        std::optional<std::string>* slot = part.name == "file"      ? &form.file
                                           : part.name == "rows"    ? &form.rows
                                           : part.name == "mapping" ? &form.mapping
                                                                    : nullptr;
        // The first part of a name wins: a second `file` finds its slot filled and goes to
        // `other`. A repeated `queue_messages` instead replaces the earlier one, since its string
        // is cleared.
        if (slot && !*slot) {
          slot->emplace();
          current = &**slot;
        } else {
          current = part.name == "queue_messages" ? &queue : &other;
          current->clear();
        }
        limit = part.name == "rows" ? MAX_ROWS_JSON_BYTES : IMPORT_MAX_BYTES;
      },
      [&](const char* data, size_t n) {
        if (!current) return;
        // Checked before appending, so a buffer never grows past its part's limit.
        if (current->size() + n > limit)
          throw HttpError(413, fmt::format("El archivo supera el máximo de {} MB",
                                           IMPORT_MAX_BYTES / (1024 * 1024)));
        current->append(data, n);
      });
  if (!is_form) throw HttpError(400, "Envía el archivo como formulario (multipart/form-data)");
  form.queue_messages = queue == "1" || queue == "true";
  return form;
}

// Parsing with exceptions off yields a discarded value for malformed JSON, which is no array and
// so gets the same 400 as a wrong shape.
std::vector<SheetRow> rows_from_json(const std::string& text) {
  const Json rows = Json::parse(text, nullptr, false);
  if (!rows.is_array()) throw HttpError(400, "Las filas leídas del archivo no son válidas");
  std::vector<SheetRow> out;
  out.reserve(std::min(rows.size(), IMPORT_MAX_ROWS + 1));
  for (const Json& row : rows) {
    // Stops once 50001 rows are held, one over the maximum: enough for sheet_rows to see the
    // excess and refuse, without converting the rest.
    if (out.size() > IMPORT_MAX_ROWS) break;
    if (!row.is_array()) throw HttpError(400, "Las filas leídas del archivo no son válidas");
    SheetRow cells;
    for (const Json& v : row) {
      Cell c;
      if (v.is_string())
        c.text = v.get<std::string>();
      else if (v.is_number())
        c.number = v.get<double>();
      else if (v.is_boolean())
        c.text = v.get<bool>() ? "VERDADERO" : "FALSO";
      // Null, an object or an array leaves an empty cell, still pushed so that the cells after it
      // keep their column index.
      cells.push_back(std::move(c));
    }
    out.push_back(std::move(cells));
  }
  return out;
}

std::vector<SheetRow> rows_from_csv(const std::string& bytes) {
  const std::string text = spreadsheet_text(bytes);
  std::vector<SheetRow> out;
  for (auto& fields : read_csv(text, guess_csv_separator(text), IMPORT_MAX_ROWS)) {
    SheetRow row;
    row.reserve(fields.size());
    // CSV cells carry no number, so amounts and dates are read from their text.
    for (auto& f : fields) row.push_back(Cell{std::move(f), std::nullopt});
    out.push_back(std::move(row));
  }
  return out;
}

// When both parts are sent, the browser's rows are used and the file is ignored.
std::vector<SheetRow> sheet_rows(const ImportForm& form) {
  if (!form.file && !form.rows) throw HttpError(400, "Falta el archivo");
  std::vector<SheetRow> rows = form.rows ? rows_from_json(*form.rows) : rows_from_csv(*form.file);
  // Quotient and remainder write the maximum with a thousands point: 50000 becomes "50.000".
  if (rows.size() > IMPORT_MAX_ROWS)
    throw HttpError(400, fmt::format("El archivo tiene más de {}.{:03d} filas; divídelo en partes.",
                                     IMPORT_MAX_ROWS / 1000, IMPORT_MAX_ROWS % 1000));
  for (const SheetRow& r : rows)
    if (r.size() > IMPORT_MAX_COLUMNS)
      throw HttpError(400, fmt::format("El archivo tiene más de {} columnas", IMPORT_MAX_COLUMNS));
  return rows;
}

// The user's mapping over the guessed one: every field it names takes the
// column given (null: none); fields it leaves out keep the guess.
ColumnMap chosen_columns(const SheetLayout& layout, const std::optional<std::string>& text) {
  ColumnMap map = layout.guessed;
  if (!text || text->empty()) return map;
  const Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) throw HttpError(400, "La asignación de columnas no es válida");
  for (const auto& [key, value] : j.items()) {
    const auto field = import_field_by_key(key);
    if (!field) throw HttpError(400, fmt::format("Campo desconocido en la asignación: {}", key));
    if (value.is_null()) {
      map[size_t(*field)].reset();
    } else if (value.is_number_unsigned() && value.get<uint64_t>() < IMPORT_MAX_COLUMNS) {
      map[size_t(*field)] = value.get<size_t>();
    } else {
      throw HttpError(400, fmt::format("Columna inválida para {}", field_info(*field).label));
    }
  }
  return map;
}

// Fixed keys for the JSON, apart from the Spanish words outcome_label gives the report.
std::string_view outcome_key(RowOutcome o) {
  switch (o) {
    case RowOutcome::NewClient:
      return "new";
    case RowOutcome::Matched:
      return "match";
    case RowOutcome::Refused:
      return "refused";
    case RowOutcome::Empty:
      return "empty";
  }
  return "";
}

enum class Stage { Preview, Applied };

Json row_json(const ImportedRow& r, Stage stage) {
  Json j;
  j["line"] = r.line;
  j["outcome"] = outcome_key(r.outcome);
  j["matched_by"] = r.matched_by.empty() ? Json(nullptr) : Json(r.matched_by);
  // A preview's new ids are rolled back: only an existing client's id stands.
  const bool ids = stage == Stage::Applied || r.outcome == RowOutcome::Matched;
  j["client_id"] = ids ? http::or_null(r.client_id) : Json(nullptr);
  j["client_name"] = r.client_name;
  // Tells a preview's reader that a subscription would be created, though its id is withheld.
  j["subscription"] = r.subscription_id.has_value();
  j["subscription_id"] = stage == Stage::Applied ? http::or_null(r.subscription_id) : Json(nullptr);
  j["service_name"] = r.service_name;
  j["end_date"] = r.end_date;
  j["message_queued"] = r.message_queued;
  j["reason"] = r.reason.empty() ? Json(nullptr) : Json(r.reason);
  return j;
}

Json answer(const SheetLayout& layout, const ColumnMap& map, const ImportResult& result,
            Stage stage) {
  Json out;
  Json columns = Json::array();
  for (size_t i = 0; i < layout.headers.size(); ++i) {
    Json field = nullptr;
    // No break, so if two fields share a column the later one in IMPORT_FIELDS is shown here;
    // `mapping` below lists both.
    for (const FieldInfo& f : IMPORT_FIELDS)
      if (map[size_t(f.field)] == i) field = f.key;
    columns.push_back(Json{{"index", i}, {"header", layout.headers[i]}, {"field", field}});
  }
  Json fields = Json::array(), mapping = Json::object();
  for (const FieldInfo& f : IMPORT_FIELDS) {
    fields.push_back(Json{{"key", f.key}, {"label", f.label}});
    mapping[std::string(f.key)] = http::or_null(map[size_t(f.field)]);
  }
  const ImportCounts& c = result.counts;
  // Index to sheet line, counted from 1 like the rows' `line`: index 2 is shown as 3.
  out["header_line"] = layout.header_row ? Json(*layout.header_row + 1) : Json(nullptr);
  out["columns"] = std::move(columns);
  out["fields"] = std::move(fields);
  out["mapping"] = std::move(mapping);
  out["counts"] = Json{{"rows", c.rows},
                       {"new_clients", c.new_clients},
                       {"matched_clients", c.matched_clients},
                       {"subscriptions", c.subscriptions},
                       {"refused", c.refused},
                       {"empty", c.empty},
                       {"messages", c.messages}};
  Json rows = Json::array();
  // Blank rows are left out of the list but remain in the `rows` and `empty` counts.
  for (const ImportedRow& r : result.rows)
    if (r.outcome != RowOutcome::Empty) rows.push_back(row_json(r, stage));
  out["rows"] = std::move(rows);
  return out;
}

Json run(http::Context& ctx, http::BodyStream& body, Stage stage) {
  const ImportForm form = read_import_form(body);
  const std::vector<SheetRow> rows = sheet_rows(form);
  const SheetLayout layout = find_layout(rows);
  if (!layout.header_row) throw HttpError(400, "El archivo no tiene filas");
  const ColumnMap map = chosen_columns(layout, form.mapping);
  // Checked on the merged map, because the user's mapping can supply a name column the guess
  // missed, or remove it with null.
  if (!map[size_t(ImportField::Name)])
    throw HttpError(400, "Falta la columna del nombre del cliente: asígnala a «Nombre»");
  ImportOptions options;
  // A preview ignores the flag, so its `messages` count is always 0.
  options.queue_access_messages = stage == Stage::Applied && form.queue_messages;
  const ImportResult result = import_rows(ctx.db(), rows, *layout.header_row, map, options);
  Json out = answer(layout, map, result, stage);
  if (stage == Stage::Preview) {
    // Undoes the clients and subscriptions the trial wrote; the answer, built before this, holds
    // its own values.
    ctx.db().rollback();
    return out;
  }
  ctx.db().commit();
  // Delivery is requested only after the commit, when the queued messages are stored for good.
  if (result.counts.messages > 0) messaging::deliver_queued_soon();
  out["success"] = true;
  out["report_csv"] = import_report_csv(result);
  return out;
}

}  // namespace

void register_import_routes(http::Router& router) {
  router.post_streamed(
      "/api/import/preview", MAX_FORM_BYTES,
      [](http::Context& ctx, http::BodyStream& body) { return run(ctx, body, Stage::Preview); });
  router.post_streamed(
      "/api/import/apply", MAX_FORM_BYTES,
      [](http::Context& ctx, http::BodyStream& body) { return run(ctx, body, Stage::Applied); });
}

}  // namespace kv::customers
