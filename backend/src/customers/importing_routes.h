// The import routes: POST /api/import/preview and POST /api/import/apply,
// both a multipart form with the spreadsheet (a CSV "file", or the "rows" a
// browser read from an XLSX), an optional "mapping" of fields to columns
// and, for applying, "queue_messages". The preview writes nothing; applying
// writes every accepted row in one transaction. No state.
#pragma once

#include "http/router.h"

namespace kv::customers {

void register_import_routes(http::Router& router);

}  // namespace kv::customers
