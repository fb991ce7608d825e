/*
 * Turns failed rules into what a 422 answer carries: each item becomes JSON with its offending
 * input shortened, and the first item of a list also gives one readable line. Serialising goes
 * through dump_json, so bytes that are not UTF-8 cannot make an error answer throw.
 */
#include "http/errors.h"

namespace kv::http {

namespace {

// The first `limit` bytes of a text, not cutting a UTF-8 sequence.
std::string utf8_prefix(const std::string& s, size_t limit) {
  if (s.size() <= limit) return s;
  // s[end] is the first byte dropped; while it is a continuation byte the cut moves back. With a
  // two-byte character at bytes 99 and 100, a limit of 100 gives 99 bytes.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

Json input_excerpt(const Json& input) {
  if (input.is_string()) return utf8_prefix(input.get_ref<const std::string&>(), MAX_INPUT_ECHO);
  if (input.is_structured()) {
    const std::string text = dump_json(input);
    // A short array or object stays JSON; a long one is echoed as a cut string.
    if (text.size() > MAX_INPUT_ECHO) return utf8_prefix(text, MAX_INPUT_ECHO);
  }
  return input;
}

Json ValidationItem::to_json() const {
  Json j;
  j["type"] = type;
  j["loc"] = loc;
  j["msg"] = msg;
  j["input"] = input_excerpt(input);
  if (ctx) j["ctx"] = *ctx;
  return j;
}

std::string validation_detail(const std::vector<ValidationItem>& items) {
  if (items.empty()) return "Datos inválidos";
  const ValidationItem& first = items.front();
  std::string where;
  // The location ["body", "items", 2] gives "items → 2".
  for (const auto& part : first.loc) {
    if (part.is_string() && part.get<std::string>() == "body") continue;
    if (!where.empty()) where += " → ";
    where += part.is_string() ? part.get<std::string>() : part.dump();
  }
  const std::string msg = first.msg.empty() ? "valor inválido" : first.msg;
  return where.empty() ? msg : where + ": " + msg;
}

ValidationItem value_error(Json loc, std::string msg, Json input) {
  ValidationItem item;
  item.type = "value_error";
  item.loc = std::move(loc);
  // msg is copied here, before the move below empties it.
  item.ctx = Json{{"error", msg}};
  item.msg = std::move(msg);
  item.input = std::move(input);
  return item;
}

std::string dump_json(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kv::http
