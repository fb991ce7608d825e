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
#include "core/unicode.h"
#include "phone/client_match.h"
#include "phone/phone.h"

// Implementation notes.
// A character is kept when it is a letter or a digit in the Unicode sense
// (the C library's wide classification under a UTF-8 character type, so "ñ",
// "é" and the letters of other scripts stay); everything else, bytes that are
// not UTF-8 included, splits the text. A kept piece therefore never holds a
// double quote, and written between double quotes it is one string to FTS5,
// whatever word it is ("OR", "NEAR"). The statement reads at most
// max(5 × limit, 50) ranked rows; a group stops growing at the limit.
// The text is put in one normal form first, so an accent typed as a letter
// and a combining mark ("María") is one letter; the table's tokeniser
// reads stored text of either form alike.
//
// Best match first: rows whose title matches (a client's name, a service's,
// an account's alias) come before rows that match elsewhere, and the groups
// led by a title match come first, in the order of kinds (client, service,
// account, subscription, payment), so that a client named like the text
// leads the subscriptions titled with that name; the other groups follow in
// the order of their best rows. A text that
// is a phone number finds the clients whose WhatsApp or phone number holds
// it in any form people type it; they lead the client group.

namespace kv::insights {

namespace {

constexpr NamedLogger LOG{"kavorin.insights"};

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
  bool title_match = false;
};

// The place of a kind of record among groups of equally good best hits.
int kind_rank(std::string_view kind) {
  constexpr std::string_view ORDER[] = {"client", "service", "account", "subscription", "payment"};
  for (size_t i = 0; i < std::size(ORDER); ++i)
    if (kind == ORDER[i]) return int(i);
  return int(std::size(ORDER));
}

// The active clients whose WhatsApp or phone number holds `digits`, in
// Spanish name order, at most `limit`, as hits with the number marked.
std::vector<SearchHit> clients_by_phone(store::Session& db, const std::string& digits,
                                        int64_t limit) {
  const std::string whatsapp = phone::number_digits_sql("c.whatsapp");
  const std::string phone_digits = phone::number_digits_sql("c.phone");
  auto st = db.query(fmt::format("SELECT c.id AS id, c.name AS name, "
                                 "CASE WHEN instr({0}, ?1) > 0 THEN c.whatsapp ELSE c.phone END "
                                 "AS number FROM clients c WHERE c.active = 1 AND "
                                 "(instr({0}, ?1) > 0 OR instr({1}, ?1) > 0) "
                                 "ORDER BY c.name_key, c.id LIMIT ?2",
                                 whatsapp, phone_digits),
                     digits, limit);
  std::vector<SearchHit> hits;
  while (st.executeStep()) {
    SearchHit hit;
    hit.id = st.getColumn("id").getInt64();
    hit.title = store::read_text(st.getColumn("name"));
    if (hit.title.empty()) hit.title = NO_TITLE;
    hit.snippet = "<mark>" + store::read_text(st.getColumn("number")) + "</mark>";
    hits.push_back(std::move(hit));
  }
  return hits;
}

// The positions of the search statement's columns, looked up once by name.
struct IndexColumns {
  int entity_type, entity_id, title, snippet, title_score;
  explicit IndexColumns(const SQLite::Statement& st)
      : entity_type(st.getColumnIndex("entity_type")),
        entity_id(st.getColumnIndex("entity_id")),
        title(st.getColumnIndex("title")),
        snippet(st.getColumnIndex("snippet")),
        title_score(st.getColumnIndex("title_score")) {}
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
  row.title_match = st.getColumn(c.title_score).getDouble() < 0;
  return row;
}

}  // namespace

namespace {

// The pieces of two or more letters or digits of a text in one normal form.
std::vector<std::string> pieces_of(std::string_view raw) {
  const std::string normal = nfc(raw);
  const std::string_view text = normal;
  std::vector<std::string> pieces;
  std::string piece;
  size_t piece_length = 0;
  auto flush = [&] {
    if (piece_length >= MIN_PIECE_LENGTH) pieces.push_back(piece);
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
  return pieces;
}

// How well a title answers the text's pieces (accents and case aside): 0
// when its words are exactly the pieces ("Ana" for "ana"), 1 when every
// piece is a whole word of it ("Rosa Díaz" for "rosa", not "Rosaura"), 2
// otherwise.
int title_fit(const std::string& title, const std::vector<std::string>& folded_pieces) {
  std::vector<std::string> words = pieces_of(title);
  for (std::string& w : words) w = fold_for_match(w);
  if (words == folded_pieces) return 0;
  const bool whole = std::all_of(folded_pieces.begin(), folded_pieces.end(), [&](const auto& p) {
    return std::find(words.begin(), words.end(), p) != words.end();
  });
  return whole ? 1 : 2;
}

}  // namespace

std::string build_fts_query(std::string_view raw) {
  std::string query;
  for (const std::string& piece : pieces_of(raw)) {
    if (!query.empty()) query += " AND ";
    query += '"' + piece + "\"*";
  }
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
  // Each group with whether its best hit matched by title.
  std::vector<bool> title_led;
  const auto group_of = [&](const std::string& kind) {
    auto group = std::find_if(out.groups.begin(), out.groups.end(),
                              [&](const SearchGroup& g) { return g.kind == kind; });
    if (group != out.groups.end()) return group;
    title_led.push_back(false);
    return out.groups.insert(group, {kind, {}});
  };
  if (const std::string digits = phone::phone_search_digits(q); !digits.empty()) {
    std::vector<SearchHit> hits = clients_by_phone(db, digits, limit);
    if (!hits.empty()) {
      auto group = group_of("client");
      title_led[size_t(group - out.groups.begin())] = true;
      out.total += int64_t(hits.size());
      group->hits = std::move(hits);
    }
  }
  try {
    auto st = db.query(
        "SELECT entity_type, entity_id, title, "
        "snippet(search_index, 3, '<mark>', '</mark>', '…', 10) AS snippet, "
        "bm25(search_index) AS score, bm25(search_index, 0, 0, 1, 0) AS title_score "
        "FROM search_index WHERE search_index MATCH ? "
        "ORDER BY title_score < 0 DESC, score LIMIT ?",
        fts, std::max(5 * limit, MIN_ROWS_READ));
    const IndexColumns columns(st);
    while (st.executeStep()) {
      IndexRow row = read_index_row(st, columns);
      auto group = group_of(row.kind);
      const size_t at = size_t(group - out.groups.begin());
      if (group->hits.empty()) title_led[at] = row.title_match;
      if (int64_t(group->hits.size()) >= limit) continue;
      if (const int64_t* id = std::get_if<int64_t>(&row.hit.id); id && row.kind == "client") {
        const bool listed = std::any_of(group->hits.begin(), group->hits.end(), [&](const auto& h) {
          const int64_t* other = std::get_if<int64_t>(&h.id);
          return other && *other == *id;
        });
        if (listed) continue;  // found by its number already
      }
      group->hits.push_back(std::move(row.hit));
      ++out.total;
    }
  } catch (const SQLite::Exception& e) {
    LOG->warn("FTS query falló ({}): {}", log_safe(e.what()), log_safe(repr(fts)));
    return {0, {}, true};
  }
  // In each group the hits whose title is the text, then those whose title
  // holds its words as they are, come first.
  std::vector<std::string> pieces = pieces_of(q);
  for (std::string& p : pieces) p = fold_for_match(p);
  for (SearchGroup& g : out.groups) {
    std::vector<std::pair<int, SearchHit>> fitted;
    for (SearchHit& h : g.hits) fitted.emplace_back(title_fit(h.title, pieces), std::move(h));
    std::stable_sort(fitted.begin(), fitted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    g.hits.clear();
    for (auto& [fit, hit] : fitted) g.hits.push_back(std::move(hit));
  }
  // Groups led by a title match first, those by kind; the others keep the
  // order of their best hits.
  const auto key = [&](size_t i) {
    return title_led[i] ? std::pair(0, kind_rank(out.groups[i].kind)) : std::pair(1, 0);
  };
  std::vector<size_t> order(out.groups.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
  std::vector<SearchGroup> sorted;
  for (size_t i : order) sorted.push_back(std::move(out.groups[i]));
  out.groups = std::move(sorted);
  return out;
}

}  // namespace kv::insights
