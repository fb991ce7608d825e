#include "phone/phone.h"

#include <phonenumbers/phonenumberutil.h>

#include "core/text.h"

// Implementation notes
//
// normalize() accepts any number libphonenumber considers *possible* (a
// length check for the country), not only valid ones: numbering plans change
// faster than the library's metadata, and a new mobile range must not stop
// reminders. is_valid() is the strict check and is offered for callers that
// want it. The "00" international prefix is rewritten to "+" by hand because
// libphonenumber only recognises it where it is the region's own dialling
// prefix. Both functions swallow every exception: a bad number is an empty
// result, never a failure of the caller.

namespace kv::phone {

namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

bool is_two_ascii_letters(std::string_view s) {
  return s.size() == 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'A' && s[1] <= 'Z';
}

}  // namespace

std::string normalize(std::string_view raw, std::string_view country) {
  try {
    std::string number = trim(raw);
    if (number.empty()) return "";
    std::string region = trim(to_upper_ascii(country));
    if (region.empty()) region = DEFAULT_PHONE_COUNTRY;
    if (number.starts_with("00")) number.replace(0, 2, "+");

    const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
    PhoneNumber parsed;
    if (util.Parse(number, region, &parsed) != PhoneNumberUtil::NO_PARSING_ERROR) return "";
    if (!util.IsPossibleNumber(parsed)) return "";
    std::string e164;
    util.Format(parsed, PhoneNumberUtil::E164, &e164);
    if (e164.starts_with('+')) e164.erase(0, 1);
    return e164;
  } catch (...) {
    return "";
  }
}

bool is_valid(std::string_view raw, std::string_view country) {
  try {
    if (raw.empty()) return false;
    const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
    PhoneNumber parsed;
    if (util.Parse(std::string(raw), to_upper_ascii(country), &parsed) !=
        PhoneNumberUtil::NO_PARSING_ERROR)
      return false;
    return util.IsValidNumber(parsed);
  } catch (...) {
    return false;
  }
}

std::string normalize_phone(std::string_view raw, std::string_view country) {
  return normalize(raw, country);
}

std::string phone_search_digits(std::string_view text, std::string_view country) {
  std::string digits;
  for (char c : text) {
    if (is_digit(c)) {
      digits += c;
    } else if (!(c == ' ' || c == '+' || c == '-' || c == '(' || c == ')' || c == '.' || c == '/' ||
                 c == '\t')) {
      return "";
    }
  }
  if (digits.size() < MIN_PHONE_SEARCH_DIGITS) return "";
  try {
    std::string number = trim(text);
    if (number.starts_with("00")) number.replace(0, 2, "+");
    std::string region = trim(to_upper_ascii(country));
    if (region.empty()) region = DEFAULT_PHONE_COUNTRY;
    const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
    PhoneNumber parsed;
    // Only a number that carries a country code loses it: a national number
    // stays as typed, even a part of one.
    if (util.ParseAndKeepRawInput(number, region, &parsed) != PhoneNumberUtil::NO_PARSING_ERROR ||
        parsed.country_code_source() == PhoneNumber::FROM_DEFAULT_COUNTRY)
      return digits;
    std::string national;
    util.GetNationalSignificantNumber(parsed, &national);
    return national.size() >= MIN_PHONE_SEARCH_DIGITS ? national : digits;
  } catch (...) {
    return digits;
  }
}

std::string clean_phone_country(std::optional<std::string_view> value) {
  if (!value) return std::string(DEFAULT_PHONE_COUNTRY);
  std::string region = to_upper_ascii(trim(*value));
  if (!is_two_ascii_letters(region)) return std::string(DEFAULT_PHONE_COUNTRY);
  return region;
}

}  // namespace kv::phone
