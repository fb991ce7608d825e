// The default WhatsApp back end ("web"): each operation is one HTTP call to
// the local WhatsApp service, and every outcome, an unreachable service
// included, becomes a status, a send result or a result object; nothing is
// thrown. Objects hold no state and any thread may use them: the keep-alive
// clients come from a process-wide pool, one per concurrent call.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "whatsapp/provider.h"

namespace kv::whatsapp {

// The header the local service reads the session token from.
inline constexpr const char* SERVICE_TOKEN_HEADER = "X-Kavorin-Token";

// The address of the local WhatsApp service: http://127.0.0.1:8283, or
// KAVORIN_WA_SERVICE_URL when set (tests run fakes on other ports).
std::string wa_service_url();

class WebProvider final : public BaseProvider {
 public:
  // The default time-out of the session-control calls.
  static constexpr std::chrono::seconds TIMEOUT{8};

  // Per-operation time-outs (connect, read and write each).
  struct Timeouts {
    std::chrono::milliseconds status{4000};
    std::chrono::milliseconds send{15000};
    std::chrono::milliseconds qr{8000};
    std::chrono::milliseconds control{TIMEOUT};  // logout and restart
    std::chrono::milliseconds force_new_qr{15000};
    std::chrono::milliseconds health{1500};
  };

  // The time-outs in force (tests shorten them, see whatsapp/testing.h).
  static Timeouts timeouts();

  WAStatus status() override;
  WASendResult send_text(const std::string& phone, const std::string& message) override;
  // The web back end has no approved templates: the template name is the
  // text, with "{{1}}", "{{2}}" ... replaced by the parameters in turn.
  WASendResult send_template(const std::string& phone, const TemplateMessage& tmpl) override;
  bool supports_qr() const override { return true; }
  std::optional<std::string> get_qr() override;
  Json logout() override;
  Json restart() override;
  Json force_new_qr() override;

  // An answer of the service read as JSON: the object (empty when the body
  // is not a JSON object) and, for a status of 400 or above, the error
  // "HTTP {status}: {message}".
  struct JsonResponse {
    Json body = Json::object();
    std::optional<std::string> error{};
  };
  static JsonResponse json_response(int status, std::string_view reason, std::string_view body);

  // Where the session token comes from, asked at each call; the wiring
  // hands it the frame's token. Without a source no token is sent.
  using TokenSource = std::function<std::string()>;
  static void set_token_source(TokenSource source);
  // The token header, when the source gives a non-empty token.
  static httplib::Headers service_headers();

  // What the local service reports at /healthz, asked without the token
  // within the health time-out: its `status` text ("unknown" when its JSON
  // object has none or an empty one), or "offline" when it is unreachable,
  // answers with a status of 400 or above, or not with JSON.
  static std::string service_health();

  // Closes the pooled keep-alive connections that no call is using (after
  // the service was restarted, or before a test stops its fake service).
  static void close_idle_connections();
};

// The text every send_template of a text-only back end sends.
std::string fill_template(std::string text, const std::vector<std::string>& body_params);

}  // namespace kv::whatsapp
