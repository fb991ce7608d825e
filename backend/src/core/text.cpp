/*
 * Trims, folds, measures, cuts, encodes and parses byte strings without locale or shared mutable
 * state. Both Base64 encoders run through b64 with their own alphabet and padding choice, and the
 * decoder builds its lookup table from the same standard alphabet. Validation of UTF-8 rests on
 * decode_utf8, while first_chars does a looser structural check so that it can step over bad
 * bytes. The number parsers let all_digits settle the syntax first and leave only the range check
 * to std::from_chars.
 */
#include "core/text.h"

#include <array>
#include <charconv>

namespace kv {

namespace {

// Length of a white-space sequence at the start (forward) of s, 0 if none.
size_t space_len_at(std::string_view s, size_t i) {
  const unsigned char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (unsigned char)s[i + 1] == 0xA0) return 2;
  if (c == 0xC2 && i + 1 < s.size() && (unsigned char)s[i + 1] == 0x85) return 2;
  if (c == 0xE2 && i + 2 < s.size()) {
    const unsigned char b1 = s[i + 1], b2 = s[i + 2];
    // As UTF-8, E2 80 80 to E2 80 8A are U+2000 to U+200A; the endings A8, A9 and AF are U+2028,
    // U+2029 and U+202F.
    if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b1 == 0x81 && b2 == 0x9F) return 3;
  }
  if (c == 0xE3 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x80 &&
      (unsigned char)s[i + 2] == 0x80)
    return 3;
  return 0;
}

constexpr char STANDARD_B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                       (unsigned char)bytes[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes are left. "M" (0x4D) becomes 0x4D0000, whose top two sextets are 19 and 16,
  // so the output is "TQ==", or "TQ" without padding.
  if (i < bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    if (i + 1 < bytes.size()) v |= (unsigned char)bytes[i + 1] << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (i + 1 < bytes.size())
      out += alphabet[v >> 6 & 63];
    else if (pad)
      out += '=';
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = space_len_at(s, begin);
    if (!n) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Look back for a one-, two- or three-byte space ending at end.
    size_t n = 0;
    // The match must be exactly len bytes long, so it ends at end and cannot reach into space
    // already cut. For a trailing NBSP, A0 alone fails at length 1 and C2 A0 matches at length 2.
    for (size_t len = 1; len <= 3 && len <= end - begin; ++len) {
      if (space_len_at(s, end - len) == len) {
        n = len;
        break;
      }
    }
    if (!n) break;
    end -= n;
  }
  return std::string(s.substr(begin, end - begin));
}

// Only the bytes A to Z change, so multi-byte UTF-8 sequences pass through intact.
std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

bool contains_ci(std::string_view haystack, std::string_view needle) {
  return to_lower_ascii(haystack).find(to_lower_ascii(needle)) != std::string::npos;
}

// substr clamps to the text's length, so a text shorter than the prefix just compares unequal; an
// empty prefix matches everything.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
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
  // Must come before the loop, which reads up to s[i + len - 1].
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest code point that needs each length, indexed by len. C0 80 decodes to 0, below the 0x80
  // required of two bytes, so it is refused as overlong.
  static constexpr char32_t MIN_CODE_POINT[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < MIN_CODE_POINT[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0, len; i < s.size(); i += len) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      len = 1;
      continue;
    }
    if ((len = decode_utf8(s, i, cp)) == 0) return false;
  }
  return true;
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string base64_encode(std::string_view bytes) { return b64(bytes, STANDARD_B64, true); }

std::string base64url_encode_unpadded(std::string_view bytes) {
  static constexpr char URL_SAFE_B64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  return b64(bytes, URL_SAFE_B64, false);
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Built once on first use; -1 marks each byte outside the alphabet, '=' included.
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[(unsigned char)STANDARD_B64[i]] = i;
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  // Has to precede the computation of last, since size() - 4 would wrap around for an empty text.
  if (text.empty()) return std::string();
  // Written in place: encrypted columns are decoded by the page. Every group
  // but the last is four alphabet characters ('=' among them is refused by
  // the table); only the last may end in one or two '='.
  std::string out(text.size() / 4 * 3, '\0');
  const size_t last = text.size() - 4;
  auto at = [&](size_t i) { return table[static_cast<unsigned char>(text[i])]; };
  size_t n = 0;
  for (size_t i = 0; i < last; i += 4) {
    const int a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    // A -1 sets the sign bit, which survives the OR, so one test covers all four characters.
    if ((a | b | c | d) < 0) return std::nullopt;
    const unsigned w = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
    out[n++] = char(w >> 16 & 0xFF);
    out[n++] = char(w >> 8 & 0xFF);
    out[n++] = char(w & 0xFF);
  }
  // Padding is counted from the end: "TQ==" gives 2 and "TWE=" gives 1. In "TQ=A" the last
  // character is not '=', so pad is 0 and the table then refuses the inner '='.
  const int pad = text[last + 3] != '=' ? 0 : text[last + 2] != '=' ? 1 : 2;
  int v[4] = {at(last), at(last + 1), pad == 2 ? 0 : at(last + 2), pad >= 1 ? 0 : at(last + 3)};
  if ((v[0] | v[1] | v[2] | v[3]) < 0) return std::nullopt;
  const unsigned w =
      unsigned(v[0]) << 18 | unsigned(v[1]) << 12 | unsigned(v[2]) << 6 | unsigned(v[3]);
  out[n++] = char(w >> 16 & 0xFF);
  if (pad < 2) out[n++] = char(w >> 8 & 0xFF);
  if (pad < 1) out[n++] = char(w & 0xFF);
  // The buffer was sized for three bytes per group; this drops the one or two that padding left
  // unused.
  out.resize(n);
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  return out;
}

// Empty pieces are kept, so the result is never empty: "a,,b" gives "a", "" and "b", a trailing
// separator adds a final "", and an empty text gives one "".
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    out.emplace_back(
        s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

std::string first_chars(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t count = 0; pos < text.size() && count < n; ++count) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    // Length promised by the lead byte; a truncated sequence or a wrong continuation byte below
    // reduces it to 1. The position therefore always advances and a well-formed character is never
    // cut: one character of "ñu" is the two bytes C3 B1.
    size_t len = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xE  ? 3
                 : (lead >> 3) == 0x1E ? 4
                                       : 1;
    if (pos + len > text.size()) len = 1;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[pos + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    pos += len;
  }
  return std::string(text.substr(0, pos));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

std::optional<uint64_t> parse_digits(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  uint64_t v = 0;
  // With only digits left, from_chars can fail here only because the value exceeds uint64_t.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> parse_whole(std::string_view s, bool allow_plus) {
  const bool signed_text = !s.empty() && (s[0] == '-' || (s[0] == '+' && allow_plus));
  // A sign alone leaves an empty rest, which all_digits refuses, as it does a second sign. Passing
  // this check also proves s is not empty, so s[0] below is valid.
  if (!all_digits(signed_text ? s.substr(1) : s)) return std::nullopt;
  // from_chars accepts '-' but not '+'. The minus stays in the text, so the lowest int64_t value
  // parses without a separate negation that would overflow.
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace kv
