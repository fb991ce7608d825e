/*
 * Checks normalization, folding for search and Spanish sort keys on accented text. Folding drops
 * case and accents, normalization only composes them, and a sort key is the folded name plus a
 * mark that sets "ñ" apart from "n".
 */
#include "core/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kv {
namespace {

TEST(Unicode, NormalFormAndFoldedForm) {
  struct Case {
    const char* text;
    const char* nfc;
    const char* folded;
  } cases[] = {
      {"Mari\u0301a", "María", "maria"},
      {"María", "María", "maria"},
      {"ÁNGELA Cáceres", "ÁNGELA Cáceres", "angela caceres"},
      {"Núñez", "Núñez", "nunez"},
      {"Straße", "Straße", "strasse"},
      {"Ωμέγα", "Ωμέγα", "ωμεγα"},
      {"", "", ""},
      {"ok\xFF", "ok\uFFFD", "ok\uFFFD"},  // a byte that is not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(nfc(c.text), c.nfc);
    EXPECT_EQ(fold_for_match(c.text), c.folded);
  }
}

TEST(Unicode, SpanishKeysSortNamesAsReadersExpect) {
  std::vector<std::string> names = {"Zoe",    "Ñandú",  "nube",   "Óscar",       "Nzuzi",
                                    "Álvaro", "angela", "Ángela", "Mari\u0301a", "Marco"};
  // "angela" and "Ángela" fold to the same key, so only a stable sort keeps them in their input
  // order and makes the expected list exact.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return spanish_sort_key(a) < spanish_sort_key(b);
  });
  EXPECT_EQ(names, (std::vector<std::string>{"Álvaro", "angela", "Ángela", "Marco", "Mari\u0301a",
                                             "nube", "Nzuzi", "Ñandú", "Óscar", "Zoe"}));
  // Without its mark for "ñ" a key is the folded name.
  std::string key = spanish_sort_key("Muñoz Ñuñoa");
  // The mark is what puts "Ñandú" after "Nzuzi"; by folded text alone, "nandu" would come before
  // "nzuzi".
  std::erase(key, SORT_KEY_ENYE);
  EXPECT_EQ(key, fold_for_match("Muñoz Ñuñoa"));
}

}  // namespace
}  // namespace kv
