// The two ways a request is refused: HttpError (a status and a Spanish
// detail) and ValidationError (the 422 items). Thrown by handlers and
// feature functions; the frame turns them into the error bodies.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http/json.h"

namespace kv::http {

class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string detail)
      : std::runtime_error(detail), status(status), detail(std::move(detail)) {}
  int status;
  std::string detail;
};

// The detail of a 507: a write found the disk full. Nothing of the request
// was kept, and the same request succeeds once the disk has room.
inline constexpr std::string_view DISK_FULL_DETAIL =
    "No queda espacio en el disco: el cambio no se guardó. Liberá espacio y volvé a intentarlo; "
    "lo que ya estaba guardado está a salvo.";

// The most bytes of an offending value that a 422 item echoes.
inline constexpr size_t MAX_INPUT_ECHO = 100;

// What a 422 item shows of an offending value: a text or a serialised
// array or object cut to MAX_INPUT_ECHO bytes, any other value as it is.
Json input_excerpt(const Json& input);

// One failed rule: where (`loc`), which rule (`type`), its message, the
// offending input and the rule's parameters.
struct ValidationItem {
  std::string type;
  Json loc = Json::array();
  std::string msg;
  Json input;
  std::optional<Json> ctx;

  Json to_json() const;
};

class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<ValidationItem> items)
      : std::runtime_error("validation failed"), items(std::move(items)) {}
  std::vector<ValidationItem> items;
};

// The readable line of a 422 answer, formed from its first item.
std::string validation_detail(const std::vector<ValidationItem>& items);

// A value error of one field, with the field's own message.
ValidationItem value_error(Json loc, std::string msg, Json input);

// Dumps an answer; bytes that are not UTF-8 are replaced, never thrown on.
std::string dump_json(const Json& j);

}  // namespace kv::http
