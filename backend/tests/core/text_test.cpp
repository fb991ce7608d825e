/*
 * Checks the text helpers against tables of input and expected result: digit runs, signed whole
 * numbers, UTF-8 decoding and Base64. A row that differs prints its own input, and since the
 * checks are EXPECTs the remaining rows still run. For the parsers an empty optional means the
 * text must be refused whole, not read up to the first bad character. The tests share no state, so
 * their order does not matter.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(Digits, OnlyPlainAsciiDigitRunsParse) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one above UINT64_MAX
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_digits(c.text), c.value) << '"' << c.text << '"';
    // all_digits judges form only, while parse_digits also judges range. The two differ on
    // 18446744073709551616: twenty digits, yet no value. The size test admits that row, and no
    // refused row but that one is 20 bytes long.
    EXPECT_EQ(all_digits(c.text), c.value.has_value() || std::string_view(c.text).size() == 20)
        << '"' << c.text << '"';
  }
}

// The negative range reaches one further than the positive: 9223372036854775808 is refused, but
// the same digits after a minus give INT64_MIN. A plus counts only when the caller allows it, and
// a sign needs digits right after it.
TEST(Digits, WholeNumbersTakeASignAndStayInRange) {
  struct Case {
    const char* text;
    bool allow_plus;
    std::optional<int64_t> value;
  } cases[] = {
      {"42", false, 42},
      {"-42", false, -42},
      {"+42", true, 42},
      {"+42", false, std::nullopt},
      {"-", false, std::nullopt},
      {"+", true, std::nullopt},
      {"+-4", true, std::nullopt},
      {"--4", false, std::nullopt},
      {"9223372036854775807", false, INT64_MAX},
      {"-9223372036854775808", false, INT64_MIN},
      {"9223372036854775808", false, std::nullopt},
      {"4.0", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_whole(c.text, c.allow_plus), c.value) << '"' << c.text << '"';
}

TEST(Utf8, DecodesValidSequencesAndRefusesTheRest) {
  struct Case {
    std::string_view bytes;
    size_t length;  // 0: not valid at the start
    char32_t cp;
  } cases[] = {
      {"a", 1, U'a'},
      {"\xC3\xB1", 2, U'ñ'},
      {"\xE2\x82\xAC", 3, U'€'},
      {"\xF0\x9F\x92\xB3", 4, U'💳'},
      {"\x80", 0, 0},                  // a continuation byte alone
      {"\xC0\x80", 0, 0},              // overlong NUL
      {"\xE0\x80\xAF", 0, 0},          // overlong '/'
      {"\xED\xA0\x80", 0, 0},          // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},      // beyond U+10FFFF
      {"\xE2\x82", 0, 0},              // cut short
      {"\xC3\x28", 0, 0},              // second byte not a continuation
      {"\xF8\x88\x80\x80\x80", 0, 0},  // five-byte form
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    const size_t length = decode_utf8(c.bytes, 0, cp);
    EXPECT_EQ(length, c.length) << ::testing::PrintToString(c.bytes);
    if (length > 0) {
      EXPECT_EQ(cp, c.cp) << ::testing::PrintToString(c.bytes);
    }
    // Every valid row holds exactly one character, so the whole text is valid when that character
    // spans all of it. For a refused row the length is 0 and the size is not: "\xE2\x82" compares
    // 0 with 2 and expects false.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.length == c.bytes.size())
        << ::testing::PrintToString(c.bytes);
  }
}

TEST(Base64, DecodesWhatItEncodesAndRefusesMalformedText) {
  std::string bytes;
  // The text grows through 0, 1, 2, 3, 5, 6, 7 and 8 bytes, which covers groups that end with no,
  // one and two padding characters.
  for (int n = 0; n < 8; ++n) {
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << n << " bytes";
    bytes += char(0xF0 + n);  // high bytes, a NUL among them
    if (n == 3) bytes += '\0';
  }
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},        {"TWFu", "Man"}, {"TWE=", "Ma"}, {"TQ==", "M"},
      {"TWF", std::nullopt},       // not a whole group
      {"TQ=a", std::nullopt},      // data after padding
      {"T===", std::nullopt},      // three pads
      {"TQ==TWFu", std::nullopt},  // padding before the end
      {"TW-u", std::nullopt},      // not in the standard alphabet
      {"TW u", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << '"' << c.text << '"';
}

}  // namespace
}  // namespace kv
