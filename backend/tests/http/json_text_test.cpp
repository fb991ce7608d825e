/*
 * Holds the streaming writer JsonText to the exact text that dump_json gives for the same data
 * held as a Json tree. Scalars are compared one at a time, then a nested document is written call
 * by call and compared with its tree. Because text is compared and not parsed values, a difference
 * in escaping, number format or separators fails.
 */
#include "http/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "http/errors.h"

namespace kv::http {
namespace {

// Every scalar the lists write, one value each: the text must be dump_json's.
TEST(JsonText, ScalarsAreWrittenAsDumpJsonWritesThem) {
  // The string with a NUL is built with its length, 12, since the constructor from a plain literal
  // would stop at the NUL and test only "nul ". Several others are not valid UTF-8, so both
  // writers must also treat broken bytes alike.
  const std::vector<std::string> texts = {
      "",
      "plain",
      "comillas \" y barra \\ y /",
      std::string("controles \b\f\n\r\t \x01\x1f\x7f fin"),
      std::string("nul \0 dentro", 12),
      "Peñalolén — Ñuñoa ✓ 🎬",
      "\xff\xfe bytes inválidos \xc3",
      "\xed\xa0\x80 sustituto",
      "ñ con \"comillas\", \\ y\n\x01 controles",
      "\xc0\xaf larga, \xf4\x90\x80\x80 fuera de rango, \xf0\x9f\x8e cortada",
      "separadores \xe2\x80\xa8 \xe2\x80\xa9 y \xef\xbf\xbf",
  };
  for (const std::string& t : texts) {
    JsonText w;
    w.value(t);
    EXPECT_EQ(w.text(), dump_json(Json(t))) << t;
  }
  // Comparing text makes -0.0 distinct from 0.0 and lets NaN, which is unequal to itself, be
  // checked at all.
  const std::vector<double> doubles = {0.0,
                                       -0.0,
                                       5000.0,
                                       2500.5,
                                       0.1,
                                       -3.0,
                                       1e15,
                                       1e15 - 1,
                                       999999999999999.9,
                                       1e300,
                                       1.0 / 3,
                                       std::nan(""),
                                       std::numeric_limits<double>::infinity(),
                                       -1e-7};
  for (double d : doubles) {
    JsonText w;
    w.value(d);
    EXPECT_EQ(w.text(), dump_json(Json(d))) << d;
  }
  for (int64_t i : {int64_t{0}, int64_t{-1}, int64_t{42}, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()}) {
    JsonText w;
    w.value(i);
    EXPECT_EQ(w.text(), dump_json(Json(i))) << i;
  }
}

TEST(JsonText, NestingAndSeparatorsMatchTheTree) {
  JsonText w;
  w.begin_array();
  w.begin_object()
      .member("id", int64_t{1})
      .member("name", "Ana")
      .member("alias", std::optional<std::string>())
      .member("days_left", std::optional<int64_t>(3))
      .member("active", true)
      .key("tags")
      .begin_array()
      .value("a")
      .value(false)
      .null()
      .end_array()
      .key("empty")
      .begin_object()
      .end_object()
      .end_object();
  // An empty array right after an object: the comma between siblings must appear although the
  // second one has no content.
  w.begin_array().end_array();
  w.end_array();

  // The empty optional above must come out as null, with its key kept, not be left out.
  Json tree = Json::array();
  tree.push_back(Json{{"id", 1},
                      {"name", "Ana"},
                      {"alias", nullptr},
                      {"days_left", 3},
                      {"active", true},
                      {"tags", Json::array({"a", false, nullptr})},
                      {"empty", Json::object()}});
  tree.push_back(Json::array());
  EXPECT_EQ(w.text(), dump_json(tree));

  JsonText none;
  none.begin_array().end_array();
  EXPECT_EQ(none.text(), "[]");
}

}  // namespace
}  // namespace kv::http
