// Writes a JSON answer straight as text, member by member, without building a
// tree: what large lists answer with. The text is byte for byte what
// dump_json gives for the same tree (compact, UTF-8 kept, invalid bytes
// replaced), so a route may switch between the two freely. Not thread-safe;
// one writer per answer.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kv::http {

class JsonText {
 public:
  JsonText& begin_array();
  JsonText& end_array();
  JsonText& begin_object();
  JsonText& end_object();
  // The member name of the next value, inside an object.
  JsonText& key(std::string_view name);

  JsonText& value(std::string_view text);
  JsonText& value(const char* text) { return value(std::string_view(text)); }
  JsonText& value(const std::string& text) { return value(std::string_view(text)); }
  JsonText& value(int64_t number);
  JsonText& value(int number) { return value(int64_t{number}); }
  JsonText& value(double number);
  JsonText& value(bool flag);
  JsonText& null();
  template <class T>
  JsonText& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }

  // A member: key then value.
  template <class T>
  JsonText& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  void open(char bracket);
  void close(char bracket);

  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

class Context;
// A handler's answer written as text: the text becomes the 200 JSON body and
// the response is marked as the handler's own; the handler returns what this
// gives. A large body returns its memory to the system once it has been sent.
Json answer_json_text(Context& ctx, std::string text);

}  // namespace kv::http
