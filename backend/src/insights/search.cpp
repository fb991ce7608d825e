#include "insights/search.h"

#include <fmt/format.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#ifdef _WIN32
#include <unicode/uchar.h>
#else
#include <locale.h>
#endif

#include "core/logging.h"
#include "core/text.h"

// Implementation notes.
// A character is kept when it is a letter or a digit in the Unicode sense
// (the C library's wide classification under a UTF-8 character type, so "ñ",
// "é" and the letters of other scripts stay); everything else, bytes that are
// not UTF-8 included, splits the text. A kept piece therefore never holds a
// double quote, and written between double quotes it is one string to FTS5,
// whatever word it is ("OR", "NEAR"). The statement reads at most
// max(5 × limit, 50) ranked rows; a group stops growing at the limit.

namespace kv::insights {

namespace {

constexpr int64_t DEFAULT_LIMIT = 10;
constexpr int64_t MAX_LIMIT = 50;
constexpr int64_t MIN_ROWS_READ = 50;
constexpr size_t MIN_PIECE_LENGTH = 2;  // code points
constexpr std::string_view NO_TITLE = "(sin título)";

bool is_letter_or_digit(char32_t cp) {
#ifdef _WIN32
  return u_isalnum(UChar32(cp)) != 0;  // ICU's properties: the C runtime's stop at U+FFFF
#else
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (!utf8) return cp >= 0x80 || std::isalnum(int(cp));
  return iswalnum_l(wint_t(cp), utf8) != 0;
#endif
}

std::string repr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    if (c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

struct IndexRow {
  std::string kind;
  SearchHit hit;
};

// The positions of the search statement's columns, looked up once by name.
struct IndexColumns {
  int entity_type, entity_id, title, snippet;
  explicit IndexColumns(const SQLite::Statement& st)
      : entity_type(st.getColumnIndex("entity_type")),
        entity_id(st.getColumnIndex("entity_id")),
        title(st.getColumnIndex("title")),
        snippet(st.getColumnIndex("snippet")) {}
};

IndexRow read_index_row(const SQLite::Statement& st, const IndexColumns& c) {
  IndexRow row;
  row.kind = store::read_text(st.getColumn(c.entity_type));
  const SQLite::Column id = st.getColumn(c.entity_id);
  if (id.isInteger())
    row.hit.id = id.getInt64();
  else if (!id.isNull())
    row.hit.id = id.getString();
  row.hit.title = store::read_text(st.getColumn(c.title));
  if (row.hit.title.empty()) row.hit.title = NO_TITLE;
  row.hit.snippet = store::read_text(st.getColumn(c.snippet));
  return row;
}

}  // namespace

std::string build_fts_query(std::string_view text) {
  std::string query, piece;
  size_t piece_length = 0;
  auto flush = [&] {
    if (piece_length >= MIN_PIECE_LENGTH) {
      if (!query.empty()) query += " AND ";
      query += '"' + piece + "\"*";
    }
    piece.clear();
    piece_length = 0;
  };
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      flush();
      ++i;
      continue;
    }
    if (is_letter_or_digit(cp)) {
      piece.append(text.substr(i, len));
      ++piece_length;
    } else {
      flush();
    }
    i += len;
  }
  flush();
  return query;
}

int64_t search_limit(int64_t requested) {
  if (requested == 0) return DEFAULT_LIMIT;
  return std::clamp<int64_t>(requested, 1, MAX_LIMIT);
}

SearchResult search(store::Session& db, std::string_view q, int64_t limit) {
  SearchResult out;
  const std::string fts = build_fts_query(q);
  if (fts.empty()) return out;
  try {
    auto st = db.query(
        "SELECT entity_type, entity_id, title, "
        "snippet(search_index, 3, '<mark>', '</mark>', '…', 10) AS snippet, "
        "bm25(search_index) AS score FROM search_index WHERE search_index MATCH ? "
        "ORDER BY score LIMIT ?",
        fts, std::max(5 * limit, MIN_ROWS_READ));
    const IndexColumns columns(st);
    while (st.executeStep()) {
      IndexRow row = read_index_row(st, columns);
      auto group = std::find_if(out.groups.begin(), out.groups.end(),
                                [&](const SearchGroup& g) { return g.kind == row.kind; });
      if (group == out.groups.end()) group = out.groups.insert(group, {std::move(row.kind), {}});
      if (int64_t(group->hits.size()) >= limit) continue;
      group->hits.push_back(std::move(row.hit));
      ++out.total;
    }
  } catch (const SQLite::Exception& e) {
    logger("kavorin.insights")->warn("FTS query falló ({}): {}", e.what(), repr(fts));
    return {0, {}, true};
  }
  return out;
}

}  // namespace kv::insights
