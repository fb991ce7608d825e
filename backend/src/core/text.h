// Small text helpers shared by every module: trimming, ASCII case folding,
// UTF-8 checks and Base64. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Removes surrounding white space (ASCII blanks and the Unicode spaces a
// pasted text carries: NBSP, the U+2000 block, line and paragraph separators).
std::string trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
bool contains_ci(std::string_view haystack, std::string_view needle);  // ASCII folding
bool starts_with(std::string_view s, std::string_view prefix);

bool is_valid_utf8(std::string_view s);
// Decodes the UTF-8 sequence at s[i] (i < s.size()) into `cp`; gives its
// length in bytes, or 0 when the bytes there are not a valid sequence
// (truncated, overlong, a surrogate or beyond U+10FFFF).
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);
// Number of code points (the unit of every length rule); invalid bytes count one each.
size_t utf8_length(std::string_view s);
// The first n characters (code points) of a UTF-8 text; bytes that are not
// UTF-8 count as one character each.
std::string first_chars(std::string_view text, size_t n);

std::string base64_encode(std::string_view bytes);                // RFC 4648, padded
std::optional<std::string> base64_decode(std::string_view text);  // strict, padding required
std::string base64url_encode_unpadded(std::string_view bytes);

std::string hex_encode(std::string_view bytes);  // lower case

std::vector<std::string> split(std::string_view s, char sep);

bool is_digit(char c);  // ASCII 0-9 only
// True for a non-empty text of ASCII digits only.
bool all_digits(std::string_view s);
// A non-empty run of ASCII digits (no sign, no blanks) as a number; nullopt
// for anything else or a value above UINT64_MAX.
std::optional<uint64_t> parse_digits(std::string_view s);
// A whole number: an optional '-' (and '+' when `allow_plus`) then digits;
// nullopt for anything else or a value outside int64_t.
std::optional<int64_t> parse_whole(std::string_view s, bool allow_plus);

}  // namespace kv
