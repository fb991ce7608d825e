// Unicode forms of text that the program compares: one normal form (NFC) for
// texts that must match however they were typed, a folded form for matching
// without regard to case or accents, and a key that sorts names the way
// Spanish readers expect. Pure functions over ICU's shared data; safe from
// any thread. Bytes that are not UTF-8 become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// The text in normalisation form C ("Mari\u0301a" becomes "María").
std::string nfc(std::string_view text);

// The text for accent- and case-insensitive matching: decomposed, every
// combining mark dropped, case-folded ("Ángela Núñez" becomes "angela nunez").
std::string fold_for_match(std::string_view text);

// A key whose byte order is the Spanish order of names: letters without
// regard to case or accents ("á" with "a"), "ñ" after "n" and before "o".
// Its folded form (fold_for_match) is the key without SORT_KEY_ENYE.
std::string spanish_sort_key(std::string_view text);

// The byte that follows "n" in a key for the tilde of "ñ"; above every
// letter and digit of ASCII.
inline constexpr char SORT_KEY_ENYE = '\x7f';

}  // namespace kv
