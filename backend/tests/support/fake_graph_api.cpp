/*
 * Runs an HTTP server whose requests all pass through one handler, which records each request and
 * then picks the reply. A canned reply for the path wins, then the template check, then the
 * built-in answers, with 404 for the rest. Server threads and the test share the recorded
 * requests, message ids and canned replies under one mutex. The environment guard at the end needs
 * a fake that is already built, because it reads its address.
 */
#include "support/fake_graph_api.h"

#include "support/loopback_server.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "whatsapp/graph_client.h"

namespace kv::testing {

namespace {

using Json = nlohmann::ordered_json;

// The pause comes before each byte, so a 50-byte body takes at least five seconds.
constexpr auto TRICKLE_STEP = std::chrono::milliseconds(100);

// The size test comes first because the subtraction would wrap around on a string shorter than the
// suffix.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True for a template message with a body parameter that the Cloud API
// refuses: a new line, a tab, more than four spaces in a row, more than 1024
// characters.
bool refuses_template_params(const Json& message) {
  // A body that failed to parse is no object, so it counts as not refused.
  if (!message.is_object() || message.value("type", "") != "template") return false;
  const Json tmpl = message.value("template", Json::object());
  if (!tmpl.is_object()) return false;
  for (const Json& component : tmpl.value("components", Json::array())) {
    if (!component.is_object() || component.value("type", "") != "body") continue;
    for (const Json& param : component.value("parameters", Json::array())) {
      if (!param.is_object() || !param.contains("text") || !param["text"].is_string()) continue;
      const std::string text = param["text"].get<std::string>();
      size_t chars = 0;
      // Counts UTF-8 characters, not bytes, by skipping continuation bytes (10xxxxxx): "ñ" is two
      // bytes but adds one.
      for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
      if (text.find_first_of("\n\t") != std::string::npos ||
          text.find("     ") != std::string::npos || chars > 1024)
        return true;
    }
  }
  return false;
}

}  // namespace

FakeGraphApi::FakeGraphApi() {
  loopback_.start([this](const httplib::Request& req, httplib::Response& res) { handle(req, res); },
                  "fake Graph API");
}

FakeGraphApi::~FakeGraphApi() {
  // Goes before the stop, so the client keeps no idle connection to a server that is gone.
  whatsapp::close_idle_graph_connections();
  loopback_.stop();
}

std::string FakeGraphApi::url() const { return loopback_.url(); }

void FakeGraphApi::set_reply(const std::string& path, std::optional<CannedReply> reply) {
  std::lock_guard lock(mutex_);
  if (reply)
    replies_[path] = *reply;
  else
    replies_.erase(path);
}

// There is no way to undo this; naming a path twice changes nothing, as only its presence is
// looked up.
void FakeGraphApi::trickle(const std::string& path) {
  std::lock_guard lock(mutex_);
  trickling_.push_back(path);
}

std::vector<GraphRequest> FakeGraphApi::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeGraphApi::message_ids() const {
  std::lock_guard lock(mutex_);
  return message_ids_;
}

void FakeGraphApi::handle(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(mutex_);
  // With exceptions off, an empty or malformed body gives a discarded value instead of throwing.
  GraphRequest rec{req.method, req.path, req.get_header_value("Authorization"), req.body,
                   Json::parse(req.body, nullptr, false)};
  requests_.push_back(rec);

  CannedReply reply;
  // Matches on the path alone, so a canned reply answers every method and skips the template
  // check.
  if (auto it = replies_.find(req.path); it != replies_.end()) {
    reply = it->second;
  } else if (req.method == "POST" && ends_with(req.path, "/messages") &&
             refuses_template_params(rec.json)) {
    reply = json_reply(
        400,
        Json{{"error",
              {{"message", "(#132018) There was an issue with the parameters in your template."},
               {"type", "OAuthException"},
               {"code", 132018},
               {"error_data",
                {{"messaging_product", "whatsapp"},
                 {"details",
                  "Param text cannot have new-line/tab characters or more than 4 "
                  "consecutive spaces"}}}}}});
  } else if (req.method == "POST" && ends_with(req.path, "/messages")) {
    // Numbered from the ids already given: the first is 1, and refused or canned sends use up no
    // number.
    const std::string id = "wamid.fake." + std::to_string(message_ids_.size() + 1);
    message_ids_.push_back(id);
    const std::string to = rec.json.is_object() ? rec.json.value("to", "") : "";
    reply = json_reply(200, Json{{"messaging_product", "whatsapp"},
                                 {"contacts", Json::array({{{"input", to}, {"wa_id", to}}})},
                                 {"messages", Json::array({{{"id", id}}})}});
  } else if (req.method == "GET") {
    reply = json_reply(200, Json{{"verified_name", "Tienda Kavorin"},
                                 {"display_phone_number", "+56 9 1111 2222"},
                                 {"quality_rating", "GREEN"},
                                 {"messaging_limit_tier", "TIER_1K"},
                                 {"id", "1234567890"}});
  } else {
    reply = json_reply(404, Json{{"error", {{"message", "Unsupported request"}}}});
  }

  const bool slow = std::find(trickling_.begin(), trickling_.end(), req.path) != trickling_.end();
  // From here on only local copies are used.
  lock.unlock();
  res.status = reply.status;
  if (!slow) {
    res.set_content(reply.body, reply.content_type);
    return;
  }
  // The body is captured by value because the provider runs after this function has returned and
  // its reply is gone.
  res.set_chunked_content_provider(reply.content_type,
                                   [body = reply.body](size_t offset, httplib::DataSink& sink) {
                                     // The offset counts bytes already sent: a two-byte body is
                                     // written at 0 and 1, and ends at 2.
                                     if (offset >= body.size()) {
                                       sink.done();
                                       return true;
                                     }
                                     std::this_thread::sleep_for(TRICKLE_STEP);
                                     return sink.write(body.data() + offset, 1);
                                   });
}

CloudEnv::CloudEnv(const FakeGraphApi& graph)
    : provider_("KAVORIN_WA_PROVIDER", "cloud"),
      url_("KAVORIN_GRAPH_API_URL", graph.url()),
      phone_id_("WA_CLOUD_PHONE_NUMBER_ID", PHONE_NUMBER_ID),
      token_("WA_CLOUD_ACCESS_TOKEN", ACCESS_TOKEN),
      version_("WA_CLOUD_API_VERSION", std::nullopt) {}

}  // namespace kv::testing
