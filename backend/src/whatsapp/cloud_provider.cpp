/*
 * Turns sends and status queries into Graph API calls and folds their outcomes into a WASendResult
 * or a WAStatus. A send builds its JSON payload and hands it to post_message(), which checks
 * configuration, endpoint, transport and answer in that order; the first check that fails supplies
 * the error text, and send_result() converts what comes back. A status query runs a similar chain
 * of its own on a GET. The time-out override is the one piece of state kept here between calls,
 * held in the TransportState behind a mutex.
 */
#include "whatsapp/cloud_provider.h"

// Implementation notes.
//
// The Graph API answers JSON objects. An answer that parses to something else
// (a list, a bare value) is read as an object without members, so a 2xx of
// that kind is a success without a message id and a 4xx is "Error
// desconocido". Missing configuration is checked before anything else: no
// request leaves the machine without a phone number id and a token.
//
// A template's parameter must be a single line (the Cloud API refuses new
// lines, tabs and more than four spaces in a row), so a multi-line message
// becomes one line joined by a separator; a free-form text keeps its lines.

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "core/json.h"
#include "core/text.h"
#include "whatsapp/graph_client.h"
#include "whatsapp/transport_state.h"

namespace kv::whatsapp {

namespace {

constexpr size_t ERROR_BODY_CHARS = 200;
constexpr const char* BAD_TOKEN_SEND = "Token Meta inválido o expirado";
constexpr const char* BAD_TOKEN_STATUS = "Token Meta inválido";

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct TimeoutSetting {
  std::mutex mutex;
  std::optional<CloudProvider::Timeouts> override_;
};

TimeoutSetting& timeout_setting() { return TransportState::current().part<TimeoutSetting>(); }

const Json& member(const Json& obj, const char* key) { return member_or_null(obj, key); }

// A string gives its bare characters, where dump() would add quotes; a number such as 190 becomes
// its digits.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::string phone_number_path(const CloudProvider::Config& cfg) {
  return "/" + cfg.api_version + "/" + cfg.phone_number_id;
}

httplib::Headers auth_headers(const CloudProvider::Config& cfg) {
  return {{"Authorization", "Bearer " + cfg.access_token}};
}

// The answer parsed; nullopt when it is not JSON at all.
std::optional<Json> parse_answer(const std::string& body) {
  // The false turns exceptions off, so malformed input comes back as a discarded value.
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  if (!parsed.is_object()) return Json::object();
  return parsed;
}

std::string not_json(const GraphResponse& r) {
  return fmt::format("Respuesta no-JSON ({}): {}", r.status, first_chars(r.body, ERROR_BODY_CHARS));
}

// The presence of an answer alone decides success: without a message id the send still counts as
// done, with message_id unset.
WASendResult send_result(const std::string& phone, const CloudProvider::PostResult& posted) {
  WASendResult r;
  r.to = phone;
  if (!posted.answer) {
    r.success = false;
    r.error = posted.error;
    return r;
  }
  r.success = true;
  const Json& messages = member(*posted.answer, "messages");
  if (messages.is_array() && !messages.empty()) {
    const Json& id = member(messages.front(), "id");
    if (!id.is_null()) r.message_id = text_of(id);
  }
  return r;
}

WAStatus not_connected(std::string status, std::string error) {
  WAStatus st;
  st.status = std::move(status);
  st.provider = "cloud";
  st.last_error = std::move(error);
  return st;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

}  // namespace

// Works in one pass over the lines. " a  b\r\n\n c " splits into " a  b", two empty lines (one of
// them between \r and \n) and " c ", and gives "a b · c".
std::string template_param_text(std::string_view text, size_t max_chars) {
  std::string out;
  out.reserve(text.size());
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    bool pending_blank = false;
    bool line_started = false;
    for (size_t i = start; i < end; ++i) {
      if (is_blank(text[i])) {
        // Blanks count only once the line has started, which drops leading ones; trailing ones
        // stay pending and are forgotten when the next line resets the flag.
        pending_blank = line_started;
        continue;
      }
      // The separator waits for the first visible character of a later line, so blank lines add
      // none and the joined text never ends in one.
      if (!line_started && !out.empty()) out += TEMPLATE_LINE_SEPARATOR;
      if (pending_blank) out += ' ';
      out += text[i];
      line_started = true;
      pending_blank = false;
    }
    start = end + 1;
  }
  // Cutting after the join makes the separators count towards max_chars.
  return first_chars(out, max_chars);
}

CloudProvider::Config CloudProvider::load_cfg() {
  Config cfg;
  cfg.phone_number_id = env_text("WA_CLOUD_PHONE_NUMBER_ID");
  cfg.access_token = env_text("WA_CLOUD_ACCESS_TOKEN");
  cfg.api_version = env_text("WA_CLOUD_API_VERSION");
  if (cfg.api_version.empty()) cfg.api_version = std::string(DEFAULT_GRAPH_API_VERSION);
  cfg.webhook_verify_token = env_text("WA_CLOUD_WEBHOOK_VERIFY_TOKEN");
  cfg.app_secret = env_text("WA_CLOUD_APP_SECRET");
  return cfg;
}

// The webhook token and the app secret are not needed for a call, so their absence is not reported
// here.
std::optional<std::string> CloudProvider::missing_cfg(const Config& cfg) {
  if (cfg.phone_number_id.empty()) return "WA_CLOUD_PHONE_NUMBER_ID no configurado";
  if (cfg.access_token.empty()) return "WA_CLOUD_ACCESS_TOKEN no configurado";
  return std::nullopt;
}

CloudProvider::Timeouts CloudProvider::timeouts() {
  auto& s = timeout_setting();
  std::lock_guard lock(s.mutex);
  return s.override_.value_or(Timeouts{});
}

void set_cloud_provider_timeouts_for_test(std::optional<CloudProvider::Timeouts> timeouts) {
  auto& s = timeout_setting();
  std::lock_guard lock(s.mutex);
  s.override_ = timeouts;
}

// The result holds either an answer and an empty error, or no answer and the reason. A 401 is
// recognised before the body is parsed, so its text does not depend on the body. Parsing comes
// before the test for 400 and above, so a 502 with an HTML page is reported as a non-JSON answer
// that quotes the page's start.
CloudProvider::PostResult CloudProvider::post_message(const Json& payload) {
  const Config cfg = load_cfg();
  if (auto missing = missing_cfg(cfg)) return {std::nullopt, *missing};
  const auto endpoint = graph_endpoint();
  if (!endpoint.endpoint) return {std::nullopt, endpoint.error};

  // With the replace handler, invalid UTF-8 in a message is sent as replacement characters; the
  // default handler would make dump() throw.
  const auto out = graph_call(
      *endpoint.endpoint, "POST", phone_number_path(cfg) + "/messages", auth_headers(cfg),
      payload.dump(-1, ' ', false, Json::error_handler_t::replace), timeouts().send);
  if (!out.response) return {std::nullopt, out.failure};
  const GraphResponse& r = *out.response;
  if (r.status == 401) return {std::nullopt, BAD_TOKEN_SEND};
  auto answer = parse_answer(r.body);
  if (!answer) return {std::nullopt, not_json(r)};
  if (r.status >= 400) {
    const Json& message = member(member(*answer, "error"), "message");
    return {std::nullopt, message.is_null() ? "Error desconocido" : text_of(message)};
  }
  return {std::move(answer), ""};
}

// first_chars() counts UTF-8 characters, not bytes: "ñ" is one of the 4096 although it takes two
// bytes, and the cut does not split it.
WASendResult CloudProvider::send_text(const std::string& phone, const std::string& message) {
  const Json payload{{"messaging_product", "whatsapp"},
                     {"to", phone},
                     {"type", "text"},
                     {"text", {{"body", first_chars(message, CLOUD_TEXT_MAX_CHARS)}}}};
  return send_result(phone, post_message(payload));
}

WASendResult CloudProvider::send_template(const std::string& phone, const TemplateMessage& tmpl) {
  Json tmpl_json{{"name", tmpl.template_name},
                 {"language", {{"code", tmpl.language.empty() ? "es" : tmpl.language}}}};
  // A template without parameters is sent with no "components" member at all. Otherwise the
  // parameters keep the order of body_params, which decides the placeholder each one fills.
  if (!tmpl.body_params.empty()) {
    Json parameters = Json::array();
    for (const auto& p : tmpl.body_params)
      parameters.push_back({{"type", "text"}, {"text", template_param_text(p)}});
    tmpl_json["components"] = Json::array({{{"type", "body"}, {"parameters", parameters}}});
  }
  const Json payload{{"messaging_product", "whatsapp"},
                     {"to", phone},
                     {"type", "template"},
                     {"template", tmpl_json}};
  return send_result(phone, post_message(payload));
}

// "offline" covers missing configuration, an unusable endpoint, a failed call and a non-JSON
// answer; "error" means an HTTP status of 400 or more. Unlike in post_message(), that status is
// tested before the body is parsed, so a 502 with an HTML page gives "error" and "HTTP 502".
WAStatus CloudProvider::status() {
  const Config cfg = load_cfg();
  if (auto missing = missing_cfg(cfg)) return not_connected("offline", *missing);
  const auto endpoint = graph_endpoint();
  if (!endpoint.endpoint) return not_connected("offline", endpoint.error);

  const auto out = graph_call(*endpoint.endpoint, "GET", phone_number_path(cfg), auth_headers(cfg),
                              std::nullopt, timeouts().status);
  if (!out.response) return not_connected("offline", out.failure);
  const GraphResponse& r = *out.response;
  if (r.status == 401) return not_connected("error", BAD_TOKEN_STATUS);
  if (r.status >= 400) return not_connected("error", fmt::format("HTTP {}", r.status));
  auto answer = parse_answer(r.body);
  if (!answer) return not_connected("offline", not_json(r));

  WAStatus st;
  st.status = "connected";
  if (const Json& v = member(*answer, "display_phone_number"); !v.is_null()) st.phone = text_of(v);
  if (const Json& v = member(*answer, "verified_name"); !v.is_null()) st.name = text_of(v);
  st.provider = "cloud";
  // Both keys are present on every connected status, with null for a value the answer lacks.
  st.extra = Json{{"quality_rating", member(*answer, "quality_rating")},
                  {"messaging_limit_tier", member(*answer, "messaging_limit_tier")}};
  return st;
}

}  // namespace kv::whatsapp
