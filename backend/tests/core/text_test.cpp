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
    EXPECT_EQ(all_digits(c.text), c.value.has_value() || std::string_view(c.text).size() == 20)
        << '"' << c.text << '"';
  }
}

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

}  // namespace
}  // namespace kv
