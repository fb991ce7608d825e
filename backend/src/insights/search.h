// The global search over the full-text table search_index: the operator's
// text becomes a query of quoted prefix terms (so none of its characters acts
// as FTS5 syntax), and the hits come back grouped by kind of record, best
// first. Reads only, in the caller's session; pure functions otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/errors.h"
#include "store/session.h"

namespace kv::insights {

// The FTS5 query of a search text: each piece of two or more letters or
// digits as a quoted prefix term, joined by AND; "" when there is no such
// piece. Every other character separates pieces.
std::string build_fts_query(std::string_view text);

// The cap per group that a `limit` parameter asks for: 10 for 0, otherwise
// the value bounded to 1..50.
int64_t search_limit(int64_t requested);

// The answer for `q`: query, total, groups (and error when the full-text
// statement failed).
http::Json search(store::Session& db, const std::string& q, int64_t limit);

}  // namespace kv::insights
