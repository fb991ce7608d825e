// The WhatsApp Cloud API back end ("cloud"): status and sends are calls to
// the Graph API, configured from WA_CLOUD_* environment variables read on
// every call. Every outcome, missing configuration included, becomes a status
// or a send result; nothing is thrown. Objects hold no state and any thread
// may use them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "whatsapp/provider.h"

namespace kv::whatsapp {

inline constexpr std::string_view DEFAULT_GRAPH_API_VERSION = "v21.0";
inline constexpr size_t CLOUD_TEXT_MAX_CHARS = 4096;
// The most characters the Cloud API takes in a template's body parameter.
inline constexpr size_t CLOUD_TEMPLATE_PARAM_MAX_CHARS = 1024;
// What joins the lines of a text made into a template parameter.
inline constexpr std::string_view TEMPLATE_LINE_SEPARATOR = " · ";

// A text as the Cloud API takes it for a template's body parameter, which may
// hold no new line, no tab and no more than four spaces in a row: each line
// trimmed, the lines that are not blank joined by TEMPLATE_LINE_SEPARATOR,
// every run of blanks one space, then cut to its first `max_chars` characters.
std::string template_param_text(std::string_view text,
                                size_t max_chars = CLOUD_TEMPLATE_PARAM_MAX_CHARS);

class CloudProvider final : public BaseProvider {
 public:
  // The configuration in the environment now.
  struct Config {
    std::string phone_number_id;
    std::string access_token;
    std::string api_version;  // DEFAULT_GRAPH_API_VERSION when unset or empty
    std::string webhook_verify_token;
    std::string app_secret;
  };
  static Config load_cfg();
  // What is missing for a call, in the order it is checked; nullopt when
  // nothing is.
  static std::optional<std::string> missing_cfg(const Config& cfg);

  // Total deadline of each operation.
  struct Timeouts {
    std::chrono::milliseconds status{8000};
    std::chrono::milliseconds send{15000};
  };
  // The time-outs in force (tests shorten them, see whatsapp/testing.h).
  static Timeouts timeouts();

  WAStatus status() override;
  // The text is cut to its first CLOUD_TEXT_MAX_CHARS characters.
  WASendResult send_text(const std::string& phone, const std::string& message) override;
  // Each body parameter goes out as template_param_text() makes it.
  WASendResult send_template(const std::string& phone, const TemplateMessage& tmpl) override;

  // Posts a message payload: the parsed answer, or the failure text.
  struct PostResult {
    std::optional<Json> answer;
    std::string error;
  };
  static PostResult post_message(const Json& payload);
};

}  // namespace kv::whatsapp
