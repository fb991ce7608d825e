#include "phone/phone.h"

#include <gtest/gtest.h>

namespace kv::phone {
namespace {

struct NormalizeCase {
  const char* raw;
  const char* country;
  const char* expected;
};

TEST(Phone, NormalizeTable) {
  const NormalizeCase cases[] = {
      // One Chilean mobile typed three ways.
      {"+56 9 1234 5678", "CL", "56912345678"},
      {"0056912345678", "CL", "56912345678"},
      {"912345678", "CL", "56912345678"},
      // Surrounding blanks (also a pasted no-break space) do not matter.
      {"  +56 9 1234 5678\t", "CL", "56912345678"},
      {"\u00A0912345678", "CL", "56912345678"},
      // "00" is read as "+" even where the region dials abroad differently.
      {"0056912345678", "US", "56912345678"},
      // The region reads numbers typed without a prefix...
      {"(11) 2345-6789", "AR", "541123456789"},
      {"011 15 2345-6789", "AR", "5491123456789"},
      // ...and is trimmed and upper-cased first, "CL" when empty.
      {"912345678", " cl ", "56912345678"},
      {"(11) 2345-6789", "ar", "541123456789"},
      {"912345678", "", "56912345678"},
      {"912345678", "   ", "56912345678"},
      // A number with "+" keeps its own country whatever the region.
      {"+56912345678", "AR", "56912345678"},
      {"+56912345678", "US", "56912345678"},
      {"+56912345678", "ZZ", "56912345678"},
      {"+54 11 2345 6789", "CL", "541123456789"},
      // The country code typed without "+" is recognised.
      {"56912345678", "CL", "56912345678"},
      // Unusable numbers.
      {"abc", "CL", ""},
      {"123", "CL", ""},
      {"", "CL", ""},
      {"   ", "CL", ""},
      {"+569123", "CL", ""},
      {"912345678", "AR", ""},
      {"\xFF\xFE", "CL", ""},
      // A region libphonenumber does not know cannot read a national number.
      {"912345678", "ZZ", ""},
      {"912345678", "CHL", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize(c.raw, c.country), c.expected) << '"' << c.raw << "\" / " << c.country;
}

TEST(Phone, NormalizeDefaultsToChile) {
  EXPECT_EQ(normalize("912345678"), "56912345678");
  EXPECT_EQ(normalize_phone("912345678"), "56912345678");
  EXPECT_EQ(normalize_phone("(11) 2345-6789", "AR"), "541123456789");
  EXPECT_EQ(normalize_phone("abc", "AR"), "");
}

TEST(Phone, IsValidIsStricterThanNormalize) {
  struct Case {
    const char* raw;
    const char* country;
    bool expected;
  } cases[] = {
      {"+56 2 2345 6789", "CL", true},
      {"223456789", "cl", true},  // the region is upper-cased
      {"(11) 2345-6789", "AR", true},
      {"+1 650 253 0000", "CL", true},
      // Possible but not valid for the metadata: normalize keeps it, is_valid does not.
      {"+56 9 1234 5678", "CL", false},
      // The region is not trimmed here.
      {"223456789", " CL", false},
      {"", "CL", false},
      {"abc", "CL", false},
      {"123", "CL", false},
      {"223456789", "ZZ", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid(c.raw, c.country), c.expected) << '"' << c.raw << "\" / " << c.country;
  EXPECT_EQ(normalize("+56 9 1234 5678", "CL"), "56912345678");
  EXPECT_EQ(normalize("223456789", " CL"), "56223456789");
}

TEST(Phone, CleanPhoneCountry) {
  // Two ASCII letters once trimmed are kept, upper-cased; even an unknown
  // region such as ZZ (normalize() then refuses its national numbers).
  const std::pair<const char*, const char*> kept[] = {
      {"ar ", "AR"}, {" ar ", "AR"}, {"AR", "AR"}, {"us", "US"}, {"Cl", "CL"}, {"ZZ", "ZZ"},
  };
  for (const auto& [in, out] : kept) EXPECT_EQ(clean_phone_country(in), out) << in;

  const char* const replaced[] = {"ARG", "1A", "A", "", "  ", "a-", "ár", "a r"};
  for (const char* in : replaced) EXPECT_EQ(clean_phone_country(in), "CL") << in;
  EXPECT_EQ(clean_phone_country(std::nullopt), "CL");
}

TEST(Phone, SearchDigitsAreTheNationalDigitsOfAPhoneTypedAnyWay) {
  struct Case {
    const char* text;
    const char* digits;
  } cases[] = {
      {"9 5576 5415", "955765415"},
      {"955765415", "955765415"},
      {"+56 9 5576 5415", "955765415"},
      {"+56955765415", "955765415"},
      {"56955765415", "955765415"},
      {"0056 9 5576 5415", "955765415"},
      {"(9) 5576-5415", "955765415"},
      {"5576", "5576"},
      {"557", ""},
      {"ana 5576", ""},
      {"", ""},
      {"+54 9 11 2345 6789", "91123456789"},
  };
  for (const Case& c : cases) EXPECT_EQ(phone_search_digits(c.text), c.digits) << c.text;
}

}  // namespace
}  // namespace kv::phone
