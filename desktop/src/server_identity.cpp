#include "server_identity.h"

// Implementation notes.
// Three questions, each cheap and each answered by the frame itself:
// - GET /api/health (no token) answers 200 with JSON holding this program's
//   `version` and `auth_required` true;
// - GET /api/_session (no token) answers 404 "No disponible", or the token of
//   this process when bootstrap is allowed;
// - a token-checked route refuses a call without the token (401) and lets
//   this process's token through. Another copy of the program (another
//   user's, another data folder) passes the first two and fails this one.

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/version.h"
#include "http/auth.h"
#include "core/call_deadline.h"

namespace kv::desktop {

namespace {

constexpr const char* CHECKED_ROUTE = "/api/reminders/config";

// Each call has a total deadline: a stranger that trickles its answer a
// byte at a time cannot hold the start of the program.
constexpr auto CALL_LIMIT = std::chrono::seconds(10);

httplib::Result get(int port, const char* path, const std::string& token) {
  httplib::Client client("127.0.0.1", port);
  set_timeouts(client, std::chrono::seconds(5));
  httplib::Headers headers;
  if (!token.empty()) headers.emplace(http::TOKEN_HEADER, token);
  CallDeadline deadline(client, CALL_LIMIT);
  return client.Get(path, headers);
}

using Json = nlohmann::json;

Json json_of(const std::string& body) { return Json::parse(body, nullptr, false); }

// The member when it holds the value, compared without throwing on a member
// of another type.
bool has(const Json& j, const char* key, const Json& value) {
  if (!j.is_object()) return false;
  const auto it = j.find(key);
  return it != j.end() && *it == value;
}

}  // namespace

std::optional<std::string> foreign_server(int port, const std::string& token) {
  const auto health = get(port, "/api/health", "");
  if (!health) return "no responde a /api/health";
  const auto h = json_of(health->body);
  if (health->status != 200 || !has(h, "version", APP_VERSION) || !has(h, "auth_required", true))
    return "su /api/health no es el de Kavorin Pro " + std::string(APP_VERSION);

  const auto session = get(port, "/api/_session", "");
  if (!session) return "no responde a /api/_session";
  const auto s = json_of(session->body);
  const bool closed = session->status == 404 && has(s, "detail", "No disponible");
  const bool ours = session->status == 200 && has(s, "token", token);
  if (!closed && !ours) return "su /api/_session no es el de esta sesión";

  const auto without = get(port, CHECKED_ROUTE, "");
  const auto with = get(port, CHECKED_ROUTE, token);
  if (!without || !with) return "no responde a la API";
  if (without->status != 401 || with->status == 401)
    return "no acepta el token de esta sesión (es otra copia de Kavorin Pro)";
  return std::nullopt;
}

}  // namespace kv::desktop
