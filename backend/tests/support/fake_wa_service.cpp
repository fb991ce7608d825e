/*
 * Plays the WhatsApp service for tests and supplies scoped helpers for environment variables,
 * providers and a refused port. A request enters handle() on a server thread, is recorded, may
 * wait if its path hangs, passes the token check and reaches answer_route(), which picks the reply
 * from what the test has set. One mutex guards the settings and the records, and one condition
 * variable serves both release() and wait_for_requests(). The scoped helpers save the earlier
 * value in their constructor and put it back in their destructor.
 */
#include "support/fake_wa_service.h"

#include "support/loopback_server.h"
#include "support/process_state.h"

#include <cstdlib>
#include <stdexcept>

#include "whatsapp/testing.h"
#include "whatsapp/web_provider.h"
#include "core/paths.h"

namespace kv::testing {

namespace {

using Json = nlohmann::ordered_json;

// Bounds the wait in handle(), so a test that does not call release() gets a late answer instead
// of a stuck server thread.
constexpr auto HANG_LIMIT = std::chrono::seconds(10);
constexpr const char* TOKEN_HEADER = "X-Kavorin-Token";

void write(httplib::Response& res, const CannedReply& r) {
  res.status = r.status;
  res.set_content(r.body, r.content_type);
}

// Only "status" and "has_qr" follow the state; the rest is fixed, so has_session stays true in
// whatever state is set. A test that needs other values uses set_status_body().
Json default_status(const std::string& state) {
  return Json{{"status", state},       {"phone", "56911112222"},  {"name", "Tienda"},
              {"last_error", nullptr}, {"has_qr", state == "qr"}, {"battery", nullptr},
              {"linking", false},      {"sync_percent", nullptr}, {"has_session", true}};
}

}  // namespace

CannedReply json_reply(int status, const nlohmann::ordered_json& body) {
  return CannedReply{status, body.dump(), "application/json"};
}

// The session token is read once, here, so begin_test_process() must have run first. An explicit
// empty string is kept as it is and does not fall back to the session token.
FakeWaService::FakeWaService(std::optional<std::string> token)
    : token_(token.value_or(session_token())) {
  loopback_.start([this](const httplib::Request& req, httplib::Response& res) { handle(req, res); },
                  "fake WhatsApp service");
}

FakeWaService::~FakeWaService() {
  // Wakes handlers held by hang(); without it, stopping the server could wait for them until
  // HANG_LIMIT runs out.
  release();
  // Pooled keep-alive connections would keep the server's workers waiting.
  whatsapp::WebProvider::close_idle_connections();
  loopback_.stop();
}

std::string FakeWaService::url() const { return loopback_.url(); }

void FakeWaService::set_state(const std::string& state) {
  std::lock_guard lock(mutex_);
  state_ = state;
  // Drops a body given earlier, so the later of set_state() and set_status_body() decides what
  // /status answers. /healthz and /qr keep following state_ in both cases.
  status_body_.reset();
}

void FakeWaService::set_status_body(const nlohmann::ordered_json& body) {
  std::lock_guard lock(mutex_);
  status_body_ = body;
}

void FakeWaService::set_reply(const std::string& path, std::optional<CannedReply> reply) {
  std::lock_guard lock(mutex_);
  if (reply)
    replies_[path] = *reply;
  else
    replies_.erase(path);
}

void FakeWaService::script_sends(std::vector<CannedReply> replies) {
  std::lock_guard lock(mutex_);
  // Appended to the replies still queued from earlier calls, not put in their place.
  for (auto& r : replies) send_script_.push_back(std::move(r));
}

void FakeWaService::set_send_error(std::optional<std::string> raw) {
  std::lock_guard lock(mutex_);
  send_error_ = std::move(raw);
}

void FakeWaService::hang(const std::string& path) {
  std::lock_guard lock(mutex_);
  hanging_.insert(path);
  // An earlier release() leaves this true, and a new hang would then end at once.
  released_ = false;
}

void FakeWaService::release() {
  std::lock_guard lock(mutex_);
  hanging_.clear();
  released_ = true;
  changed_.notify_all();
}

std::vector<RecordedRequest> FakeWaService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeWaService::requests_to(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::vector<SentMessage> FakeWaService::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

// Counts from the start of the fake, not from this call: if two requests to the path are already
// recorded, waiting for a third needs a count of 3. Returns false when the timeout passes first.
// Hanging and refused requests count too, since handle() records them on arrival.
bool FakeWaService::wait_for_requests(const std::string& path, size_t count,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& r : requests_) n += r.path == path ? 1 : 0;
    return n >= count;
  });
}

void FakeWaService::handle(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(mutex_);
  RecordedRequest rec{req.method, req.path, std::nullopt, req.body};
  if (req.has_header(TOKEN_HEADER)) rec.token = req.get_header_value(TOKEN_HEADER);
  requests_.push_back(rec);
  changed_.notify_all();

  if (hanging_.count(req.path)) {
    // The wait gives up the mutex, so the test can call setters or release() meanwhile, and the
    // answer is chosen from the settings in force afterwards. On a timeout the request goes on to
    // its normal answer.
    changed_.wait_for(lock, HANG_LIMIT, [&] { return released_; });
  }

  if (req.path != "/healthz") {
    std::string refusal;
    // Tested first, so a fake with an empty token gives this reason whether or not the request
    // carries a header.
    if (token_.empty())
      refusal = "the service was started without KAVORIN_TOKEN and refuses every call";
    else if (!rec.token)
      refusal = "missing X-Kavorin-Token header";
    else if (*rec.token != token_)
      refusal = "invalid X-Kavorin-Token";
    if (!refusal.empty()) {
      write(res, json_reply(401, Json{{"success", false}, {"error", refusal}}));
      return;
    }
  }
  answer_route(req, res, lock);
}

// Runs with mutex_ held by handle(); the unnamed lock parameter stands for that precondition.
void FakeWaService::answer_route(const httplib::Request& req, httplib::Response& res,
                                 std::unique_lock<std::mutex>&) {
  const std::string& path = req.path;
  const bool post = req.method == "POST";

  if (path == "/send" && post) {
    // A /send is recorded even when a canned answer refuses it.
    Json body = Json::parse(req.body, nullptr, false);
    // The parse above yields a discarded value instead of throwing, so a body that is not a JSON
    // object is recorded as a message with empty fields.
    SentMessage msg;
    if (body.is_object()) {
      msg.phone = body.value("phone", "");
      msg.message = body.value("message", "");
    }
    sent_.push_back(msg);
    if (auto it = replies_.find(path); it != replies_.end()) return write(res, it->second);
    // A fixed reply for /send leaves this queue untouched. With one scripted 500 and a send error
    // set, the first call gets the 500 and the second gets 200 with success false.
    if (!send_script_.empty()) {
      auto r = send_script_.front();
      send_script_.pop_front();
      return write(res, r);
    }
    if (send_error_)
      return write(res, json_reply(200, Json{{"success", false}, {"error", *send_error_}}));
    return write(res, json_reply(200, Json{{"success", true}, {"to", msg.phone}}));
  }

  // Looked up by path alone, so a fixed reply answers GET and POST alike.
  if (auto it = replies_.find(path); it != replies_.end()) return write(res, it->second);

  if (path == "/status" && !post)
    return write(res, json_reply(200, status_body_ ? *status_body_ : default_status(state_)));
  if (path == "/healthz" && !post)
    return write(res, json_reply(200, Json{{"status", state_}, {"service", "ok"}}));
  if (path == "/qr" && !post) {
    Json body{{"status", state_}};
    if (state_ == "qr") body["qr_image"] = "data:image/png;base64,iVBORw0KGgo=";
    return write(res, json_reply(200, body));
  }
  if (post && (path == "/logout" || path == "/restart" || path == "/force-new-qr"))
    return write(res, json_reply(200, Json{{"success", true}}));
  // A known path with the wrong method also ends here: GET /logout gets 404 unless a fixed reply
  // is set.
  write(res, json_reply(404, Json{{"success", false}, {"error", "no such route: " + path}}));
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied into saved_ before the variable changes, as the pointer from getenv may not outlive
  // that. An unset variable leaves saved_ empty, which tells the destructor to unset it again.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value)
    kv::set_env(name_.c_str(), value->c_str());
  else
    kv::unset_env(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (saved_)
    kv::set_env(name_.c_str(), saved_->c_str());
  else
    kv::unset_env(name_.c_str());
}

// name_ is declared before previous_, so it is already filled when the registration uses it.
ScopedProvider::ScopedProvider(std::string name, whatsapp::ProviderFactory factory)
    : name_(std::move(name)), previous_(whatsapp::register_provider(name_, std::move(factory))) {}

ScopedProvider::~ScopedProvider() {
  if (previous_)
    whatsapp::register_provider(name_, *previous_);
  else
    whatsapp::unregister_provider_for_test(name_);
}

std::string closed_port_url() {
  const int sock = int(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname() then writes the chosen one back into
  // addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("closed_port_url: cannot bind");
  const int port = ntohs(addr.sin_port);
  close_socket(sock);  // never listened on: connections are refused
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace kv::testing
