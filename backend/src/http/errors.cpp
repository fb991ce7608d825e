#include "http/errors.h"

namespace kv::http {

Json ValidationItem::to_json() const {
  Json j;
  j["type"] = type;
  j["loc"] = loc;
  j["msg"] = msg;
  j["input"] = input;
  if (ctx) j["ctx"] = *ctx;
  return j;
}

std::string validation_detail(const std::vector<ValidationItem>& items) {
  if (items.empty()) return "Datos inválidos";
  const ValidationItem& first = items.front();
  std::string where;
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
  item.ctx = Json{{"error", msg}};
  item.msg = std::move(msg);
  item.input = std::move(input);
  return item;
}

std::string dump_json(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kv::http
