// The global search over the full-text table search_index: the operator's
// text becomes a query of quoted prefix terms (so none of its characters acts
// as FTS5 syntax), and the hits come back grouped by kind of record, best
// first. Reads only, in the caller's session; pure functions otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/session.h"

namespace kv::insights {

// The FTS5 query of a search text: each piece of two or more letters or
// digits as a quoted prefix term, joined by AND; "" when there is no such
// piece. Every other character separates pieces.
std::string build_fts_query(std::string_view text);

// The cap per group that a `limit` parameter asks for: 10 for 0, otherwise
// the value bounded to 1..50.
int64_t search_limit(int64_t requested);

// One hit: the record's id as the index holds it (an integer, a text, or
// nothing), its title ("(sin título)" when empty) and the marked snippet.
struct SearchHit {
  std::variant<std::monostate, int64_t, std::string> id;
  std::string title, snippet;
};

// The hits of one kind of record, best first, at most `limit` of them.
struct SearchGroup {
  std::string kind;
  std::vector<SearchHit> hits;
};

// The result for `q`: the groups in the order of their best hit; `failed`
// when the full-text statement failed (the groups are then empty).
struct SearchResult {
  int64_t total = 0;
  std::vector<SearchGroup> groups;
  bool failed = false;
};

SearchResult search(store::Session& db, std::string_view q, int64_t limit);

}  // namespace kv::insights
