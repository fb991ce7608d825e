/*
 * Converts single JSON values of a request body into typed C++ values and records what is wrong
 * with them. Each reader first settles the type, then tests length or bounds, then runs the
 * field's own check, and stops at the first failure, so one value adds at most one error. Failures
 * are appended to the caller's Errors list and returned as nullopt or false instead of thrown,
 * which lets a caller go on and report several fields together. Each error carries the value as
 * received, before trimming or conversion.
 */
#include "http/body_schema.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"

// Implementation notes.
// Conversions follow the lax rules a JSON API is expected to have: an integer
// field takes an integer, a float without fraction or a text of digits; a
// number field takes any number or a numeric text; a boolean takes true/false,
// 0/1 and the usual words. Texts are never made from other types. Lengths
// count code points. Generic messages are in English, like the framework's;
// the fields' own checks carry the Spanish texts.

namespace kv::http::detail {

namespace {

void add(Errors& e, const char* type, const Json& loc, std::string msg, const Json& input,
         std::optional<Json> ctx = std::nullopt) {
  ValidationItem item;
  item.type = type;
  item.loc = loc;
  item.msg = std::move(msg);
  item.input = input;
  item.ctx = std::move(ctx);
  e.push_back(std::move(item));
}

// The check gets the value by mutable reference, so it may rewrite it as well as judge it, and the
// readers return the rewritten value. Length and bounds were tested before and are not tested
// again.
template <class V>
bool run_check(const std::function<std::optional<std::string>(V&)>& check, V& value,
               const Json& loc, const Json& input, Errors& e) {
  if (!check) return true;
  if (auto msg = check(value)) {
    e.push_back(value_error(loc, *msg, input));
    return false;
  }
  return true;
}

// A bound as the message and ctx show it: whole numbers without a fraction.
Json bound_json(double x) {
  // Below 9e15 a whole double converts to int64_t exactly, as doubles hold every integer up to
  // 2^53, about 9.007e15. So 5.0 is shown as 5 and 0.5 stays 0.5. Testing for finite first keeps
  // infinity out of the cast.
  if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 9e15) return Json(int64_t(x));
  return Json(x);
}
Json bound_json(int64_t x) { return Json(x); }

template <class N, class Rule>
bool check_bounds(N v, const Rule& r, const Json& loc, const Json& input, Errors& e) {
  // The overloads of bound_json pick the form: integer bounds are never passed through a double.
  auto fmt_num = [](auto x) { return bound_json(x).dump(); };
  // The comparisons are written negated so that a NaN would fail a bound instead of slipping past
  // it. With ge 0 and a value of -1 the message ends in "equal to 0" and ctx is {"ge": 0}.
  if (r.gt && !(v > *r.gt)) {
    add(e, "greater_than", loc, "Input should be greater than " + fmt_num(*r.gt), input,
        Json{{"gt", bound_json(*r.gt)}});
    return false;
  }
  if (r.ge && !(v >= *r.ge)) {
    add(e, "greater_than_equal", loc, "Input should be greater than or equal to " + fmt_num(*r.ge),
        input, Json{{"ge", bound_json(*r.ge)}});
    return false;
  }
  if (r.lt && !(v < *r.lt)) {
    add(e, "less_than", loc, "Input should be less than " + fmt_num(*r.lt), input,
        Json{{"lt", bound_json(*r.lt)}});
    return false;
  }
  if (r.le && !(v <= *r.le)) {
    add(e, "less_than_equal", loc, "Input should be less than or equal to " + fmt_num(*r.le), input,
        Json{{"le", bound_json(*r.le)}});
    return false;
  }
  return true;
}

std::optional<double> parse_double_text(const std::string& s) {
  std::string t = trim(s);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // strtod stops at the first character it cannot use, so "12abc" ends early and is refused. It
  // does accept "inf" and "nan", and "1e999" overflows to infinity; the finite test rejects these.
  if (end != t.c_str() + t.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

void missing(const Json& body, const Json& loc, Errors& e) {
  // There is no value to quote, so the error's input is the body in which the field was expected.
  add(e, "missing", loc, "Field required", body);
}

void require_object(const Json& body, Errors& e) {
  if (body.is_object()) return;
  // An absent body, or one the JSON parser discarded, is reported as missing with a null input; a
  // list or a number gets the type error below instead.
  if (body.is_null() || body.is_discarded()) {
    add(e, "missing", Json::array({"body"}), "Field required", nullptr);
    return;
  }
  add(e, "model_attributes_type", Json::array({"body"}),
      "Input should be a valid dictionary or object to extract fields from", body);
}

bool require_list(const Json& v, const Json& loc, Errors& e) {
  if (v.is_array()) return true;
  add(e, "list_type", loc, "Input should be a valid list", v);
  return false;
}

std::optional<std::string> read_text(const Json& v, const Json& loc, const TextRule& r, Errors& e) {
  if (!v.is_string()) {
    add(e, "string_type", loc, "Input should be a valid string", v);
    return std::nullopt;
  }
  std::string s = v.get<std::string>();
  // Trimming precedes the length tests, so with trim set a text of three spaces has length 0 and
  // fails a min_length of 1.
  if (r.trim) s = trim(s);
  const size_t len = utf8_length(s);
  if (r.min_length && len < *r.min_length) {
    add(e, "string_too_short", loc,
        fmt::format("String should have at least {} character{}", *r.min_length,
                    *r.min_length == 1 ? "" : "s"),
        v, Json{{"min_length", *r.min_length}});
    return std::nullopt;
  }
  if (r.max_length && len > *r.max_length) {
    add(e, "string_too_long", loc,
        fmt::format("String should have at most {} character{}", *r.max_length,
                    *r.max_length == 1 ? "" : "s"),
        v, Json{{"max_length", *r.max_length}});
    return std::nullopt;
  }
  if (!run_check(r.check, s, loc, v, e)) return std::nullopt;
  return s;
}

std::optional<int64_t> read_int(const Json& v, const Json& loc, const IntRule& r, Errors& e) {
  int64_t out = 0;
  if (v.is_number_integer()) {
    // is_number_integer also holds for unsigned values, and one above the signed maximum would
    // wrap to a negative number in the conversion below.
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      add(e, "int_parsing_size", loc,
          "Unable to parse input string as an integer, exceeded maximum size", v);
      return std::nullopt;
    }
    out = v.get<int64_t>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // The limit 9.2e18 lies just under 2^63, about 9.223e18, which keeps the cast below defined.
    // So 3.0 becomes 3, while 3.5 is refused.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.2e18) {
      add(e, "int_from_float", loc,
          "Input should be a valid integer, got a number with a fractional part", v);
      return std::nullopt;
    }
    out = int64_t(d);
  } else if (v.is_string()) {
    std::string t = trim(v.get<std::string>());
    const size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    // At most 18 digits may follow the sign, so the largest text, 999999999999999999, fits
    // int64_t. Leading zeros count as digits, and a text of 19 is refused even where its value
    // would fit.
    if (t.size() - i > 18 || !all_digits(std::string_view(t).substr(i))) {
      add(e, "int_parsing", loc,
          "Input should be a valid integer, unable to parse string as an integer", v);
      return std::nullopt;
    }
    out = *parse_whole(t, true);
  } else {
    add(e, "int_type", loc, "Input should be a valid integer", v);
    return std::nullopt;
  }
  if (!check_bounds(out, r, loc, v, e)) return std::nullopt;
  if (!run_check(r.check, out, loc, v, e)) return std::nullopt;
  return out;
}

std::optional<double> read_number(const Json& v, const Json& loc, const NumberRule& r, Errors& e) {
  double out = 0;
  if (v.is_number()) {
    // JSON integers are taken too; beyond 2^53 they may be rounded to the nearest double.
    out = v.get<double>();
  } else if (v.is_string()) {
    auto d = parse_double_text(v.get<std::string>());
    if (!d) {
      add(e, "float_parsing", loc,
          "Input should be a valid number, unable to parse string as a number", v);
      return std::nullopt;
    }
    out = *d;
  } else {
    add(e, "float_type", loc, "Input should be a valid number", v);
    return std::nullopt;
  }
  // Numeric texts have already passed this test in parse_double_text; here it covers JSON numbers.
  if (!std::isfinite(out)) {
    add(e, "finite_number", loc, "Input should be a finite number", v);
    return std::nullopt;
  }
  if (!check_bounds(out, r, loc, v, e)) return std::nullopt;
  if (!run_check(r.check, out, loc, v, e)) return std::nullopt;
  return out;
}

std::optional<bool> read_bool(const Json& v, const Json& loc, const BoolRule&, Errors& e) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    // Any other integer falls through to the bool_type error at the end, as does a float such as
    // 1.0. The text "2" gets bool_parsing instead.
    if (i == 0 || i == 1) return i == 1;
  }
  if (v.is_string()) {
    // Case and surrounding blanks are ignored, so " YES " reads as true.
    std::string s = to_lower_ascii(trim(v.get<std::string>()));
    for (const char* t : {"true", "1", "yes", "on", "y", "t"})
      if (s == t) return true;
    for (const char* f : {"false", "0", "no", "off", "n", "f"})
      if (s == f) return false;
    add(e, "bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", v);
    return std::nullopt;
  }
  add(e, "bool_type", loc, "Input should be a valid boolean", v);
  return std::nullopt;
}

}  // namespace kv::http::detail
