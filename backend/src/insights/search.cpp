#include "insights/search.h"

#include <fmt/format.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#ifndef _WIN32
#include <locale.h>
#endif

#include "core/logging.h"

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

using http::Json;

constexpr int64_t DEFAULT_LIMIT = 10;
constexpr int64_t MAX_LIMIT = 50;
constexpr int64_t MIN_ROWS_READ = 50;
constexpr size_t MIN_PIECE_LENGTH = 2;  // code points

bool is_letter_or_digit(char32_t cp) {
#ifdef _WIN32
  return cp > 0xFFFF || iswalnum(wint_t(cp));  // beyond UTF-16 units: kept as letters
#else
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (!utf8) return cp >= 0x80 || std::isalnum(int(cp));
  return iswalnum_l(wint_t(cp), utf8) != 0;
#endif
}

// Decodes one UTF-8 sequence at s[i]; gives its length (0 when the bytes are
// not a valid sequence) and the code point.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t MIN_CODE_POINT[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < MIN_CODE_POINT[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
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

Json entity_id(const SQLite::Column& c) {
  if (c.isInteger()) return c.getInt64();
  if (c.isNull()) return nullptr;
  return c.getString();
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
    const size_t len = decode(text, i, cp);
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

Json search(store::Session& db, const std::string& q, int64_t limit) {
  Json out;
  out["query"] = q;
  out["total"] = 0;
  out["groups"] = Json::object();
  const std::string fts = build_fts_query(q);
  if (fts.empty()) return out;

  Json groups = Json::object();
  int64_t total = 0;
  try {
    auto st = db.query(
        "SELECT entity_type, entity_id, title, "
        "snippet(search_index, 3, '<mark>', '</mark>', '…', 10) AS snippet, "
        "bm25(search_index) AS score FROM search_index WHERE search_index MATCH ? "
        "ORDER BY score LIMIT ?",
        fts, std::max(5 * limit, MIN_ROWS_READ));
    while (st.executeStep()) {
      Json& group = groups[store::read_text(st.getColumn(0))];
      if (group.is_null()) group = Json::array();
      if (int64_t(group.size()) >= limit) continue;
      const std::string title = store::read_text(st.getColumn(2));
      Json hit;
      hit["id"] = entity_id(st.getColumn(1));
      hit["title"] = title.empty() ? "(sin título)" : title;
      hit["snippet"] = store::read_text(st.getColumn(3));
      group.push_back(std::move(hit));
      ++total;
    }
  } catch (const SQLite::Exception& e) {
    logger("kavorin.insights")->warn("FTS query falló ({}): {}", e.what(), repr(fts));
    out["error"] = "search_index no disponible";
    return out;
  }
  out["total"] = total;
  out["groups"] = std::move(groups);
  return out;
}

}  // namespace kv::insights
