// The one interface every WhatsApp back end implements (status, sends, QR and
// session control) and its two result records. Providers keep no state: the
// registry (provider_registry.h) makes a new object for each use.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::whatsapp {

using Json = nlohmann::ordered_json;

// The normalised state of a provider.
struct WAStatus {
  // "connected" when messages can be sent, "offline" when the back end is
  // unreachable or not configured, "error" when it answered with a failure;
  // the web provider passes any other state of the local service through.
  std::string status;
  std::optional<std::string> phone{};
  std::optional<std::string> name{};
  std::string provider = "unknown";
  std::optional<std::string> last_error{};
  // Provider-specific members, merged into the status answer of the UI.
  Json extra = Json::object();
};

// The outcome of one send.
struct WASendResult {
  bool success = false;
  // The recipient as the back end reports it, else the phone given.
  std::string to;
  std::optional<std::string> message_id{};
  std::optional<std::string> error{};
};

// A message built from a pre-approved template.
struct TemplateMessage {
  std::string template_name;
  std::string language = "es";
  std::vector<std::string> body_params{};
};

class BaseProvider {
 public:
  virtual ~BaseProvider() = default;

  // "base" on the interface; the registered name on a provider made by the
  // registry.
  const std::string& name() const { return name_; }

  virtual WAStatus status() = 0;
  // phone: E.164 digits without "+". Transport and back-end failures come
  // back as success false with an error text; callers still guard against a
  // throwing call.
  virtual WASendResult send_text(const std::string& phone, const std::string& message) = 0;
  virtual WASendResult send_template(const std::string& phone, const TemplateMessage& tmpl) = 0;

  // Session control; the defaults describe a back end without a linked phone.
  virtual bool supports_qr() const { return false; }
  virtual std::optional<std::string> get_qr() { return std::nullopt; }
  // Result objects hold at least `success` and, on failure, `error`.
  virtual Json logout() { return not_applicable(); }
  virtual Json restart() { return not_applicable(); }
  virtual Json force_new_qr() { return not_applicable(); }

  static Json not_applicable() { return Json{{"success", false}, {"error", "no aplica"}}; }

 private:
  friend std::unique_ptr<BaseProvider> create_provider(std::string_view name);
  std::string name_ = "base";
};

}  // namespace kv::whatsapp
