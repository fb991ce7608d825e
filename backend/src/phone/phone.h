// Phone numbers of clients: turns a WhatsApp number as the operator typed it,
// read with the client's two-letter region, into the E.164 digits the WhatsApp
// providers send to, and cleans the region a request body carries. Pure
// functions over libphonenumber's shared instance; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv::phone {

// The region used when a client has none.
inline constexpr std::string_view DEFAULT_PHONE_COUNTRY = "CL";

// The number in E.164 form without the leading "+" (56912345678), or "" when
// it cannot be used: empty, unparsable, or not a possible number for its
// country. A leading "00" stands for "+"; a number without an international
// prefix is read as a number of `country` (trimmed, upper-cased, "CL" when
// empty). Never throws.
std::string normalize(std::string_view raw, std::string_view country = DEFAULT_PHONE_COUNTRY);

// Strict check: false for an empty number or one that does not parse with
// the upper-cased `country` as it is (no trimming, no "00" reading);
// otherwise libphonenumber's full validity check. Never throws.
bool is_valid(std::string_view raw, std::string_view country = DEFAULT_PHONE_COUNTRY);

// What routes and senders call: the same contract as normalize().
std::string normalize_phone(std::string_view raw, std::string_view country = DEFAULT_PHONE_COUNTRY);

// The digits a stored number must contain to match a typed search text, or
// "" when the text is no phone: it holds a letter, or fewer than
// MIN_PHONE_SEARCH_DIGITS digits. A number with its country code ("+56 9
// 5576 5415", "56955765415", "0056955765415") gives its national digits
// ("955765415"), so it matches a number stored with or without the code;
// any other gives its digits as typed. Never throws.
inline constexpr size_t MIN_PHONE_SEARCH_DIGITS = 4;
std::string phone_search_digits(std::string_view text,
                                std::string_view country = DEFAULT_PHONE_COUNTRY);

// The `phone_country` of a client body: nullopt (missing, null, not text) or
// empty gives "CL"; otherwise the trimmed, upper-cased value when it is
// exactly two ASCII letters, else "CL".
std::string clean_phone_country(std::optional<std::string_view> value);

}  // namespace kv::phone
