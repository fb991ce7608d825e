#include "whatsapp/web_provider.h"

// Implementation notes.
//
// httplib::Client is safe to share but serialises every request on one
// mutex, and its time-outs belong to the object. The pool therefore keeps
// idle clients per (service address, time-out): a call takes one (or makes
// one), and hands it back afterwards, so connections are reused while calls
// from several threads still run side by side. The pool is this unit's part
// of the TransportState, which outlives the delivery threads.
//
// Clients are built from host and port, not from a URL text: the URL form of
// the httplib constructor parses with a function-local static regex, which is
// gone once exit handlers have run.
//
// httplib's time-outs are per read: a service that trickles a byte at a
// time keeps a call alive far past them. Each call therefore also has a
// total deadline, its time-out: a watch stops the client when it passes.
//
// httplib reports a read time-out as a plain read error. A read error that
// comes after the whole time-out has passed is described as a time-out; one
// that comes sooner is the service closing the connection. The UI classifies
// failures by the words "timeout" and "connection" in these texts.

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/call_deadline.h"
#include "core/json.h"
#include "core/text.h"
#include "whatsapp/transport_state.h"

namespace kv::whatsapp {

namespace {

using std::chrono::milliseconds;

constexpr size_t MAX_IDLE_PER_KEY = 4;
constexpr size_t ERROR_BODY_CHARS = 200;

struct Endpoint {
  std::string host;
  int port = 80;
};

// "http://host:port" with an optional trailing "/"; "host:port" is accepted.
std::optional<Endpoint> parse_endpoint(std::string_view url) {
  if (url.starts_with("http://")) url.remove_prefix(7);
  while (url.ends_with('/')) url.remove_suffix(1);
  if (url.empty() || url.find('/') != std::string_view::npos) return std::nullopt;
  Endpoint ep;
  const auto colon = url.rfind(':');
  if (colon == std::string_view::npos) {
    ep.host = std::string(url);
    return ep;
  }
  ep.host = std::string(url.substr(0, colon));
  const std::string_view port_text = url.substr(colon + 1);
  const auto port = port_text.size() <= 5 ? parse_digits(port_text) : std::nullopt;
  if (ep.host.empty() || !port || *port == 0 || *port > 65535) return std::nullopt;
  ep.port = int(*port);
  return ep;
}

class ClientPool {
 public:
  std::unique_ptr<httplib::Client> take(const std::string& url, const Endpoint& ep,
                                        milliseconds t) {
    {
      std::lock_guard lock(mutex_);
      if (url != current_url_) {
        // The service moved (only tests move it): connections to the old
        // address are of no further use.
        idle_.clear();
        current_url_ = url;
      }
      auto& stack = idle_[t.count()];
      if (!stack.empty()) {
        auto client = std::move(stack.back());
        stack.pop_back();
        return client;
      }
    }
    auto client = std::make_unique<httplib::Client>(ep.host, ep.port);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);  // headers and body go out without waiting for an ACK
    set_timeouts(*client, t);
    return client;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    idle_.clear();
  }

  void give_back(const std::string& url, milliseconds t, std::unique_ptr<httplib::Client> client) {
    std::lock_guard lock(mutex_);
    if (url != current_url_) return;
    auto& stack = idle_[t.count()];
    if (stack.size() < MAX_IDLE_PER_KEY) stack.push_back(std::move(client));
  }

 private:
  // Guarded by mutex_.
  std::mutex mutex_;
  std::string current_url_;
  std::map<milliseconds::rep, std::vector<std::unique_ptr<httplib::Client>>> idle_;
};

ClientPool& pool() { return TransportState::current().part<ClientPool>(); }

struct TimeoutSetting {
  std::mutex mutex;
  std::optional<WebProvider::Timeouts> override_;
};

TimeoutSetting& timeout_setting() { return TransportState::current().part<TimeoutSetting>(); }

struct TokenSetting {
  std::mutex mutex;
  WebProvider::TokenSource source;
};

TokenSetting& token_setting() { return TransportState::current().part<TokenSetting>(); }

// The outcome of one call: the answer, or the text of the transport failure.
struct CallOutcome {
  std::optional<httplib::Response> response;
  std::string failure;
};

std::string transport_failure(httplib::Error error, const std::string& url,
                              const std::string& method, const std::string& path, milliseconds t,
                              std::chrono::steady_clock::duration elapsed) {
  switch (error) {
    case httplib::Error::Connection:
      return fmt::format("connection failed: cannot connect to the WhatsApp service at {}", url);
    case httplib::Error::ConnectionTimeout:
      return fmt::format(
          "connection timeout: the WhatsApp service at {} did not accept the "
          "connection within {} ms",
          url, t.count());
    case httplib::Error::Read:
      if (elapsed >= t * 9 / 10)
        return fmt::format(
            "read timeout: no answer from the WhatsApp service to {} {} within {} ms", method, path,
            t.count());
      return fmt::format("connection closed by the WhatsApp service before answering {} {}", method,
                         path);
    case httplib::Error::Write:
      return fmt::format("connection broken while sending {} {} to the WhatsApp service", method,
                         path);
    default:
      return fmt::format("request {} {} to the WhatsApp service at {} failed: {}", method, path,
                         url, httplib::to_string(error));
  }
}

enum class Token { Send, Omit };

CallOutcome call(const std::string& method, const std::string& path, milliseconds t,
                 const std::optional<Json>& body = std::nullopt, Token token = Token::Send) {
  const std::string url = wa_service_url();
  const auto ep = parse_endpoint(url);
  if (!ep)
    return {std::nullopt,
            fmt::format("connection failed: invalid WhatsApp service address {}", url)};

  auto client = pool().take(url, *ep, t);
  const auto headers = token == Token::Send ? WebProvider::service_headers() : httplib::Headers{};
  const auto start = std::chrono::steady_clock::now();
  CallDeadline deadline(*client, t);
  httplib::Result res = method == "GET" ? client->Get(path, headers)
                        : body ? client->Post(path, headers, body->dump(), "application/json")
                               : client->Post(path, headers);
  const bool expired = deadline.finish();
  if (!res && expired) {
    return {std::nullopt,
            fmt::format("read timeout: no complete answer from the WhatsApp service to {} {} "
                        "within {} ms",
                        method, path, t.count())};
  }
  if (!res) {
    // The client's connection is in an unknown state: it is not pooled again.
    return {std::nullopt, transport_failure(res.error(), url, method, path, t,
                                            std::chrono::steady_clock::now() - start)};
  }
  CallOutcome out{*res, ""};
  // An answer complete just as the deadline passed stands; the stopped
  // client does not go back to the pool.
  if (!expired) pool().give_back(url, t, std::move(client));
  return out;
}

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

const Json& member(const Json& obj, const char* key) { return member_or_null(obj, key); }

// A member as text; absent or null gives nothing.
std::optional<std::string> optional_text(const Json& obj, const char* key) {
  const Json& v = member(obj, key);
  if (v.is_null()) return std::nullopt;
  return text_of(v);
}

WAStatus offline(std::string error) {
  WAStatus st;
  st.status = "offline";
  st.provider = "web";
  st.last_error = std::move(error);
  return st;
}

WASendResult failed_send(const std::string& phone, std::optional<std::string> error) {
  WASendResult r;
  r.success = false;
  r.to = phone;
  r.error = std::move(error);
  return r;
}

Json failed_control(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

Json control(const std::string& path, milliseconds t) {
  auto out = call("POST", path, t);
  if (!out.response) return failed_control(out.failure);
  auto parsed =
      WebProvider::json_response(out.response->status, out.response->reason, out.response->body);
  if (parsed.error) return failed_control(*parsed.error);
  return parsed.body;
}

}  // namespace

WebProvider::Timeouts WebProvider::timeouts() {
  auto& s = timeout_setting();
  std::lock_guard lock(s.mutex);
  return s.override_.value_or(Timeouts{});
}

void set_web_provider_timeouts_for_test(std::optional<WebProvider::Timeouts> timeouts) {
  auto& s = timeout_setting();
  std::lock_guard lock(s.mutex);
  s.override_ = timeouts;
}

std::string wa_service_url() {
  if (const char* env = std::getenv("KAVORIN_WA_SERVICE_URL"); env && *env) return env;
  return "http://127.0.0.1:8283";
}

void WebProvider::set_token_source(TokenSource source) {
  auto& s = token_setting();
  std::lock_guard lock(s.mutex);
  s.source = std::move(source);
}

httplib::Headers WebProvider::service_headers() {
  TokenSource source;
  {
    auto& s = token_setting();
    std::lock_guard lock(s.mutex);
    source = s.source;
  }
  httplib::Headers headers;
  if (!source) return headers;
  if (const std::string token = source(); !token.empty())
    headers.emplace(SERVICE_TOKEN_HEADER, token);
  return headers;
}

std::string WebProvider::service_health() {
  auto out = call("GET", "/healthz", timeouts().health, std::nullopt, Token::Omit);
  if (!out.response || out.response->status >= 400) return "offline";
  const Json body = Json::parse(out.response->body, nullptr, false);
  if (body.is_discarded()) return "offline";
  const Json& status = member(body, "status");
  if (status.is_string() && !status.get_ref<const std::string&>().empty())
    return status.get<std::string>();
  return "unknown";
}

void WebProvider::close_idle_connections() {
  // Without a TransportState (a program with no owner) nothing is pooled.
  if (TransportState::installed()) pool().clear();
}

WebProvider::JsonResponse WebProvider::json_response(int status, std::string_view reason,
                                                     std::string_view body) {
  JsonResponse out;
  Json parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) out.body = std::move(parsed);
  if (status < 400) return out;

  std::string message;
  if (const Json& e = member(out.body, "error"); truthy(e))
    message = text_of(e);
  else if (const Json& d = member(out.body, "detail"); truthy(d))
    message = text_of(d);
  else if (!body.empty())
    message = first_chars(body, ERROR_BODY_CHARS);
  else
    message = std::string(reason);
  out.error = fmt::format("HTTP {}: {}", status, message);
  return out;
}

WAStatus WebProvider::status() {
  auto out = call("GET", "/status", timeouts().status);
  if (!out.response) return offline(out.failure);
  auto parsed = json_response(out.response->status, out.response->reason, out.response->body);
  if (parsed.error) return offline(*parsed.error);

  const Json& b = parsed.body;
  WAStatus st;
  const Json& state = member(b, "status");
  st.status = truthy(state) ? text_of(state) : "offline";
  st.phone = optional_text(b, "phone");
  st.name = optional_text(b, "name");
  st.provider = "web";
  st.last_error = optional_text(b, "last_error");
  st.extra = Json{{"has_qr", truthy(member(b, "has_qr"))},
                  {"battery", member(b, "battery")},
                  {"linking", truthy(member(b, "linking"))},
                  {"sync_percent", member(b, "sync_percent")},
                  {"has_session", truthy(member(b, "has_session"))}};
  return st;
}

WASendResult WebProvider::send_text(const std::string& phone, const std::string& message) {
  auto out = call("POST", "/send", timeouts().send, Json{{"phone", phone}, {"message", message}});
  if (!out.response) return failed_send(phone, out.failure);
  auto parsed = json_response(out.response->status, out.response->reason, out.response->body);
  if (parsed.error) return failed_send(phone, parsed.error);
  if (!truthy(member(parsed.body, "success")))
    return failed_send(phone, optional_text(parsed.body, "error"));
  WASendResult r;
  r.success = true;
  r.to = optional_text(parsed.body, "to").value_or(phone);
  return r;
}

std::string fill_template(std::string text, const std::vector<std::string>& body_params) {
  for (size_t i = 0; i < body_params.size(); ++i) {
    const std::string placeholder = "{{" + std::to_string(i + 1) + "}}";
    const std::string& value = body_params[i];
    for (size_t pos = text.find(placeholder); pos != std::string::npos;
         pos = text.find(placeholder, pos + value.size())) {
      text.replace(pos, placeholder.size(), value);
    }
  }
  return text;
}

WASendResult WebProvider::send_template(const std::string& phone, const TemplateMessage& tmpl) {
  return send_text(phone, fill_template(tmpl.template_name, tmpl.body_params));
}

std::optional<std::string> WebProvider::get_qr() {
  auto out = call("GET", "/qr", timeouts().qr);
  if (!out.response) return std::nullopt;
  auto parsed = json_response(out.response->status, out.response->reason, out.response->body);
  if (parsed.error) return std::nullopt;
  const Json& qr = member(parsed.body, "qr_image");
  if (!qr.is_string()) return std::nullopt;
  return qr.get<std::string>();
}

Json WebProvider::logout() { return control("/logout", timeouts().control); }

Json WebProvider::restart() { return control("/restart", timeouts().control); }

Json WebProvider::force_new_qr() { return control("/force-new-qr", timeouts().force_new_qr); }

}  // namespace kv::whatsapp
