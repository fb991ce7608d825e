// Request bodies declared once: each field with its type, default, trimming,
// bounds and Spanish message; parse() gives the typed struct or throws a
// ValidationError carrying every failed rule, in field order. Schemas are
// built once (static) and are read-only afterwards, so any thread may parse.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/errors.h"

namespace kv::http {

// A field's own check: gives the message of a failure, or nullopt. It may
// rewrite the value (normalise it) in place.
template <class V>
using FieldCheck = std::function<std::optional<std::string>(V& value)>;

struct TextRule {
  bool required = false;
  std::string default_value;
  bool nullable = false;  // null allowed (an optional member stays empty)
  bool trim = false;
  std::optional<size_t> min_length;
  std::optional<size_t> max_length;
  FieldCheck<std::string> check;
};

// A text trimmed of surrounding white space and at most `max_length`
// characters long; required_trimmed also refuses a missing or empty one.
inline TextRule trimmed(size_t max_length) {
  TextRule r;
  r.trim = true;
  r.max_length = max_length;
  return r;
}
inline TextRule required_trimmed(size_t max_length) {
  TextRule r = trimmed(max_length);
  r.required = true;
  r.min_length = 1;
  return r;
}

// The rule of a number field: its default and its bounds.
template <class N>
struct NumericRule {
  bool required = false;
  N default_value = 0;
  bool nullable = false;
  std::optional<N> ge, gt, le, lt;
  FieldCheck<N> check;
};
using IntRule = NumericRule<int64_t>;
using NumberRule = NumericRule<double>;

struct BoolRule {
  bool required = false;
  bool default_value = false;
  bool nullable = false;
};

namespace detail {

using Errors = std::vector<ValidationItem>;

// Each returns the converted value, or nullopt after adding the item.
std::optional<std::string> read_text(const Json& v, const Json& loc, const TextRule& r, Errors& e);
std::optional<int64_t> read_int(const Json& v, const Json& loc, const IntRule& r, Errors& e);
std::optional<double> read_number(const Json& v, const Json& loc, const NumberRule& r, Errors& e);
std::optional<bool> read_bool(const Json& v, const Json& loc, const BoolRule& r, Errors& e);
void missing(const Json& body, const Json& loc, Errors& e);
// The body must be a JSON object.
void require_object(const Json& body, Errors& e);
// A list field must be a JSON array; false after adding the item.
bool require_list(const Json& v, const Json& loc, Errors& e);

}  // namespace detail

template <class T>
class BodySchema {
 public:
  BodySchema& text(const char* name, std::string T::*member, TextRule rule = {}) {
    return field(name, member, rule, &detail::read_text);
  }
  BodySchema& optional_text(const char* name, std::optional<std::string> T::*member,
                            TextRule rule = {}) {
    return optional_field(name, member, rule, &detail::read_text);
  }
  BodySchema& integer(const char* name, int64_t T::*member, IntRule rule = {}) {
    return field(name, member, rule, &detail::read_int);
  }
  BodySchema& optional_integer(const char* name, std::optional<int64_t> T::*member,
                               IntRule rule = {}) {
    return optional_field(name, member, rule, &detail::read_int);
  }
  BodySchema& number(const char* name, double T::*member, NumberRule rule = {}) {
    return field(name, member, rule, &detail::read_number);
  }
  BodySchema& optional_number(const char* name, std::optional<double> T::*member,
                              NumberRule rule = {}) {
    return optional_field(name, member, rule, &detail::read_number);
  }

  BodySchema& boolean(const char* name, bool T::*member, BoolRule rule = {}) {
    return field(name, member, rule, &detail::read_bool);
  }

  // A field read by its own function: given the member's JSON (nullptr when
  // absent) and its location, it fills the struct or adds items.
  BodySchema& custom(
      const char* name,
      std::function<void(const Json* value, const Json& loc, T& out, detail::Errors& errors)> fn) {
    fields_.push_back([=](const Json& body, T& out, detail::Errors& e) {
      const Json loc = Json::array({"body", name});
      fn(body.contains(name) ? &body[name] : nullptr, loc, out, e);
    });
    return *this;
  }

  T parse(const Json& body) const {
    detail::Errors errors;
    detail::require_object(body, errors);
    if (!errors.empty()) throw ValidationError(std::move(errors));
    T out = read_fields(body, errors);
    if (!errors.empty()) throw ValidationError(std::move(errors));
    return out;
  }

  // A request that sent no body at all: read as {} when every field has a
  // default (nothing is required), else refused as a missing body.
  T parse_missing() const {
    detail::Errors errors;
    T out = read_fields(Json::object(), errors);
    if (errors.empty()) return out;
    errors.clear();
    detail::require_object(nullptr, errors);
    throw ValidationError(std::move(errors));
  }

 private:
  T read_fields(const Json& body, detail::Errors& errors) const {
    T out{};
    for (const auto& f : fields_) f(body, out, errors);
    return out;
  }

  template <class V, class Rule>
  using Reader = std::optional<V> (*)(const Json&, const Json&, const Rule&, detail::Errors&);

  // A member that always has a value: absent (or null where allowed) takes
  // the rule's default.
  template <class V, class Rule>
  BodySchema& field(const char* name, V T::*member, Rule rule, Reader<V, Rule> read) {
    fields_.push_back([=](const Json& body, T& out, detail::Errors& e) {
      const Json loc = Json::array({"body", name});
      if (!body.contains(name)) {
        if (rule.required) return detail::missing(body, loc, e);
        out.*member = rule.default_value;
        return;
      }
      const Json& v = body[name];
      if (v.is_null() && rule.nullable) {
        out.*member = rule.default_value;
        return;
      }
      if (auto value = read(v, loc, rule, e)) out.*member = std::move(*value);
    });
    return *this;
  }

  // A member that stays empty when absent or null.
  template <class V, class Rule>
  BodySchema& optional_field(const char* name, std::optional<V> T::*member, Rule rule,
                             Reader<V, Rule> read) {
    fields_.push_back([=](const Json& body, T& out, detail::Errors& e) {
      const Json loc = Json::array({"body", name});
      if (!body.contains(name) || body[name].is_null()) {
        if (rule.required && !body.contains(name)) return detail::missing(body, loc, e);
        out.*member = std::nullopt;
        return;
      }
      if (auto value = read(body[name], loc, rule, e)) out.*member = std::move(*value);
    });
    return *this;
  }

  std::vector<std::function<void(const Json&, T&, detail::Errors&)>> fields_;
};

}  // namespace kv::http
