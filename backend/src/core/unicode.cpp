#include "core/unicode.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <vector>

// Implementation notes.
// Texts go to UTF-16 once (invalid bytes substituted), are decomposed (NFD),
// case-folded in full (so "ß" folds to "ss"), stripped of non-spacing marks,
// and come back as UTF-8. The Spanish key keeps one mark: a tilde on an "n"
// becomes SORT_KEY_ENYE right after it, so "nz" < "ñ" < "o" byte-wise. A
// failure of ICU (it has none for valid input) gives the text unchanged.

namespace kv {

namespace {

using U16 = std::vector<UChar>;

constexpr UChar32 COMBINING_TILDE = 0x0303;

bool to_utf16(std::string_view text, U16& out) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), int32_t(text.size()), 0xFFFD, nullptr,
                       &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
  err = U_ZERO_ERROR;
  out.assign(size_t(length), 0);
  u_strFromUTF8WithSub(out.data(), length, &length, text.data(), int32_t(text.size()), 0xFFFD,
                       nullptr, &err);
  return U_SUCCESS(err);
}

bool to_utf8(const U16& text, std::string& out) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(nullptr, 0, &length, text.data(), int32_t(text.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
  err = U_ZERO_ERROR;
  out.assign(size_t(length), '\0');
  u_strToUTF8(out.data(), length, &length, text.data(), int32_t(text.size()), &err);
  return U_SUCCESS(err);
}

bool normalize(const UNormalizer2* form, const U16& in, U16& out) {
  UErrorCode err = U_ZERO_ERROR;
  const int32_t length = unorm2_normalize(form, in.data(), int32_t(in.size()), nullptr, 0, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
  err = U_ZERO_ERROR;
  out.assign(size_t(length), 0);
  unorm2_normalize(form, in.data(), int32_t(in.size()), out.data(), length, &err);
  return U_SUCCESS(err);
}

bool fold_case(const U16& in, U16& out) {
  UErrorCode err = U_ZERO_ERROR;
  const int32_t length =
      u_strFoldCase(nullptr, 0, in.data(), int32_t(in.size()), U_FOLD_CASE_DEFAULT, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
  err = U_ZERO_ERROR;
  out.assign(size_t(length), 0);
  u_strFoldCase(out.data(), length, in.data(), int32_t(in.size()), U_FOLD_CASE_DEFAULT, &err);
  return U_SUCCESS(err);
}

enum class Enye { Drop, Keep };

// Decomposed, folded, marks dropped (the tilde of an "n" kept as the key's
// byte when asked).
std::string fold(std::string_view text, Enye enye) {
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&err);
  U16 wide, decomposed, folded;
  if (U_FAILURE(err) || !to_utf16(text, wide) || !normalize(nfd, wide, decomposed) ||
      !fold_case(decomposed, folded))
    return std::string(text);
  U16 kept;
  kept.reserve(folded.size());
  UChar32 previous = 0;
  for (int32_t i = 0; i < int32_t(folded.size());) {
    UChar32 c;
    U16_NEXT(folded.data(), i, int32_t(folded.size()), c);
    if (u_charType(c) == U_NON_SPACING_MARK) {
      if (enye == Enye::Keep && c == COMBINING_TILDE && previous == 'n')
        kept.push_back(UChar(SORT_KEY_ENYE));
      continue;
    }
    previous = c;
    if (U_IS_BMP(c)) {
      kept.push_back(UChar(c));
    } else {
      kept.push_back(U16_LEAD(c));
      kept.push_back(U16_TRAIL(c));
    }
  }
  std::string out;
  if (!to_utf8(kept, out)) return std::string(text);
  return out;
}

}  // namespace

std::string nfc(std::string_view text) {
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* form = unorm2_getNFCInstance(&err);
  U16 wide, composed;
  std::string out;
  if (U_FAILURE(err) || !to_utf16(text, wide) || !normalize(form, wide, composed) ||
      !to_utf8(composed, out))
    return std::string(text);
  return out;
}

std::string fold_for_match(std::string_view text) { return fold(text, Enye::Drop); }

std::string spanish_sort_key(std::string_view text) { return fold(text, Enye::Keep); }

}  // namespace kv
