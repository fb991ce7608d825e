// Implementation notes.
// Every call is one request on a client made for it: connect, read and write
// time-outs set to the call's time-out, and a total deadline (CallDeadline)
// that stops the client, so a peer that trickles bytes cannot keep a call
// alive past it. HTTPS verifies the server's certificate and host name against the
// system's trust store (OpenSSL's default file and folder, or SSL_CERT_FILE).
// The API address can be replaced through KAVORIN_MP_API_URL; a plain-http
// address is accepted only on loopback, so the token never crosses a network
// in clear.
//
// Error texts are ours: an HTTP error names the status only, never the
// gateway's body, and no text carries the token, the secret or a header.
//
// A notification is only a hint: the reference, state and amount always come
// from reading the payment with our own token, never from the body. Its
// data.id is taken from the query string, where the gateway signs it, else
// from the body. A read that fails for a passing cause (no answer, a 5xx,
// a refused token, a body that does not parse) makes the notification
// Unreadable, so that the route answers an error and the gateway delivers it
// again; a 400 or 404 says that there is no such payment, and without a
// token nothing can be read (the poller finds the link once there is one),
// so those are answered as understood. Notifications of other topics, and
// the legacy form that names a topic and an id but no data.id, are Ignored
// before any check: they change nothing here.
//
// A connection the gateway closes or breaks without a whole answer is a
// connection failure, like a refused one.

#include "billing/mercadopago.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "billing/billing_state.h"
#include "core/call_deadline.h"
#include "core/logging.h"
#include "core/text.h"
#include "crypto/hmac.h"
#include "core/call_deadline.h"
#include "messaging/message_kinds.h"
#include "store/settings.h"

namespace kv::billing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr NamedLogger LOG{"main"};

constexpr const char* NO_TOKEN =
    "MP_ACCESS_TOKEN no configurado. Configurálo en Configuración → Pasarela de pago.";
constexpr size_t TITLE_CHARS = 240;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// ---- The API address.

struct ApiAddress {
  std::string scheme_host_port;  // for httplib::Client
  // With the prefix "/mock", a call to "/v1/payments/5" is sent to "/mock/v1/payments/5".
  std::string prefix;            // path before every call's path, without trailing "/"
  bool https = true;
};

bool is_loopback_host(std::string host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr a6{};
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// Reads the address anew for each call, so a change of the environment variable takes effect
// without a restart. An empty variable selects the built-in address.
ApiAddress api_address() {
  std::string url = env_text(MP_API_URL_ENV);
  if (url.empty()) url = std::string(MP_API_URL);
  // The groups are scheme, host, optional port with its colon, and optional path. The scheme must
  // be in lower case, and a user name before the host does not match.
  static const std::regex form(
      R"(^(https?)://(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)(:[0-9]{1,5})?(/.*)?$)");
  std::smatch m;
  if (!std::regex_match(url, m, form))
    throw GatewayConfigError(fmt::format("{} no es una dirección válida", MP_API_URL_ENV));
  ApiAddress a;
  a.https = m[1] == "https";
  if (!a.https && !is_loopback_host(m[2]))
    throw GatewayConfigError(
        fmt::format("{} solo admite http:// en una dirección local (127.0.0.1)", MP_API_URL_ENV));
  a.scheme_host_port = std::string(m[1]) + "://" + std::string(m[2]) + std::string(m[3]);
  a.prefix = m[4];
  while (!a.prefix.empty() && a.prefix.back() == '/') a.prefix.pop_back();
  return a;
}

// Keeps letters, digits and "-._~" and writes each other byte as % and two hex digits, so "a/b"
// becomes "a%2Fb" and cannot add a path segment or a query parameter.
std::string percent_encode(std::string_view s) {
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values, which a
  // signed char would give for non-ASCII text.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += char(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// ---- One call.

// The time-out a test gave every call, in milliseconds (0: none).
struct TimeoutForTest {
  std::atomic<int64_t> ms{0};
};

std::atomic<int64_t>& timeout_for_test_ms() {
  return BillingState::current().part<TimeoutForTest>().ms;
}

// A positive test value replaces the caller's time-out; 0 leaves it as given.
std::chrono::milliseconds call_timeout(std::chrono::seconds timeout) {
  const int64_t ms = timeout_for_test_ms().load();
  return ms > 0 ? std::chrono::milliseconds{ms} : std::chrono::milliseconds{timeout};
}

struct ApiReply {
  int status = 0;
  std::string body;
};

void use_system_trust_store(httplib::Client& client) {
  std::string file = env_text(X509_get_default_cert_file_env());
  if (file.empty()) file = X509_get_default_cert_file();
  std::string dir = env_text(X509_get_default_cert_dir_env());
  if (dir.empty()) dir = X509_get_default_cert_dir();
  std::error_code ec;
  // The client looks at the folder only when no file is given, so a file that does not exist is
  // cleared to let the folder serve.
  if (!std::filesystem::exists(file, ec)) file.clear();
  client.set_ca_cert_path(file.c_str(), dir.c_str());
  client.enable_server_certificate_verification(true);
}

ApiReply call_api(const std::string& method, const std::string& path, const std::string& token,
                  std::chrono::seconds timeout, const std::string& json_body = "") {
  const ApiAddress address = api_address();
  httplib::Client client(address.scheme_host_port);
  set_timeouts(client, call_timeout(timeout));
  client.set_keep_alive(false);
  if (address.https) use_system_trust_store(client);

  httplib::Request req;
  req.method = method;
  req.path = address.prefix + path;
  req.headers.emplace("Authorization", "Bearer " + token);
  req.headers.emplace("Accept", "application/json");
  if (!json_body.empty()) {
    req.headers.emplace("Content-Type", "application/json");
    req.body = json_body;
  }
  const auto started = Clock::now();
  const auto limit = call_timeout(timeout);
  CallDeadline deadline(client, limit);
  auto result = client.send(req);
  const bool expired = deadline.finish();
  if (!result) {
    const httplib::Error err = result.error();
    const bool out_of_time = expired || Clock::now() - started >= limit;
    if (err == httplib::Error::ConnectionTimeout || err == httplib::Error::Canceled || out_of_time)
      throw GatewayTimeout(fmt::format("sin respuesta de Mercado Pago en {} s", timeout.count()));
    if (err == httplib::Error::Connection || err == httplib::Error::Read ||
        err == httplib::Error::Write || err == httplib::Error::SSLConnection ||
        err == httplib::Error::SSLServerVerification || err == httplib::Error::SSLLoadingCerts ||
        err == httplib::Error::BindIPAddress)
      throw GatewayConnectionError(fmt::format("la conexión falló ({})", httplib::to_string(err)));
    throw std::runtime_error(
        fmt::format("falló la llamada a Mercado Pago ({})", httplib::to_string(err)));
  }
  return {result->status, result->body};
}

void raise_for_status(const ApiReply& reply) {
  if (reply.status >= 400)
    throw GatewayHttpError(reply.status,
                           fmt::format("Mercado Pago respondió HTTP {}", reply.status));
}

// The text of the parser's exception is dropped because it can quote part of the gateway's body.
Json parse_reply(const ApiReply& reply) {
  try {
    return Json::parse(reply.body);
  } catch (const Json::exception&) {
    throw std::runtime_error("la respuesta de Mercado Pago no es JSON válido");
  }
}

// ---- Configuration.

std::string setting_or_env(store::Session& db, const char* key, const char* env) {
  try {
    if (std::string v = store::setting_get(db, key); !v.empty()) return v;
  } catch (const std::exception& e) {
    if (std::string_view(key) == MP_ACCESS_TOKEN_SETTING)
      LOG->debug("No se pudo leer token desde DB: {}", e.what());
  }
  return env_text(env);
}

std::string access_token(store::Session& db) {
  std::string token = setting_or_env(db, MP_ACCESS_TOKEN_SETTING, "MP_ACCESS_TOKEN");
  // Raised before any request is made, so a missing token never shows up as a network or HTTP
  // error.
  if (token.empty()) throw GatewayConfigError(NO_TOKEN);
  return token;
}

// Ends the caller's transaction before a network call.
void leave_store(store::Session& db) { db.commit(); }

// Accepts 12.5 and " 12.50 " alike. The text must be numeric to its end, so "12 ARS" gives
// nothing.
std::optional<double> number_or_numeric_text(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = trim(v.get<std::string>());
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // The emptiness test is needed because strtod consumes nothing from an empty string, and its
    // end pointer would then equal the end of the text.
    if (!s.empty() && end == s.c_str() + s.size()) return d;
  }
  return std::nullopt;
}

// data.id as text: empty when missing, null, zero or empty.
std::string data_id_of(const Json& body) {
  // Each member is checked before it is read, since operator[] on a const JSON object is undefined
  // for a missing key.
  if (!body.contains("data") || !body["data"].is_object()) return "";
  const Json& data = body["data"];
  if (!data.contains("id")) return "";
  const Json& id = data["id"];
  if (id.is_null()) return "";
  if (id.is_string()) return id.get<std::string>();
  // An id may come as a number or as text: 123 and "123" both give "123", which goes into the
  // signature manifest and the payment's path.
  if (id.is_number_integer()) return id.get<int64_t>() == 0 ? "" : id.dump();
  if (id.is_number()) return id.get<double>() == 0 ? "" : id.dump();
  if (id.is_boolean()) return id.get<bool>() ? "true" : "";
  return id.empty() ? "" : id.dump();
}

std::string text_member(const Json& body, const char* name) {
  if (!body.contains(name) || !body[name].is_string()) return "";
  return body[name].get<std::string>();
}

std::string query_value(const std::map<std::string, std::string>& query, const char* name) {
  auto it = query.find(name);
  return it == query.end() ? "" : it->second;
}

// A topic that is named and is not "payment".
bool other_topic(const std::string& topic) {
  return !topic.empty() && to_lower_ascii(topic) != "payment";
}

bool names_other_topic(const std::map<std::string, std::string>& query) {
  return other_topic(query_value(query, "type")) || other_topic(query_value(query, "topic"));
}

bool names_other_topic(const Json& body) {
  return other_topic(text_member(body, "type")) || other_topic(text_member(body, "topic"));
}

// The legacy form of a notification names a topic and an id (or a
// resource) and has no data.id.
bool legacy_form(const std::map<std::string, std::string>& query) {
  return !query.count("data.id") && (query.count("topic") || query.count("id"));
}
bool legacy_form(const Json& body) { return body.contains("topic") || body.contains("resource"); }

WebhookEvent ignored() {
  WebhookEvent event;
  event.kind = WebhookEvent::Kind::Ignored;
  event.status = "pending";
  return event;
}

// Whether the payment of a failed read may be read when the notification
// comes again: not when there is no such payment (400, 404) nor when no
// token is configured (the poller finds its link once one is).
bool readable_later() {
  try {
    throw;
  } catch (const GatewayConfigError&) {
    return false;
  } catch (const GatewayHttpError& e) {
    return e.status != 400 && e.status != 404;
  } catch (const std::exception&) {
    return true;
  }
}

// Names are expected in lower case; the canonical spelling is a fallback for maps that kept it, as
// the lookup is case-sensitive.
std::string header(const WebhookHeaders& headers, const char* lower, const char* canonical) {
  if (auto it = headers.find(lower); it != headers.end()) return it->second;
  if (auto it = headers.find(canonical); it != headers.end()) return it->second;
  return "";
}

// Gives the status in lower case, or an empty string when it is missing or not text. Empty matches
// none of the states compared against, so such a payment ends up as pending.
std::string lower_status(const Json& payment) {
  if (!payment.is_object() || !payment.contains("status") || !payment["status"].is_string())
    return "";
  return to_lower_ascii(payment["status"].get<std::string>());
}

}  // namespace

// Applies to the calls made afterwards; a zero duration brings back the normal time-outs.
void set_call_timeout_for_test(std::chrono::milliseconds timeout) {
  timeout_for_test_ms() = timeout.count();
}

std::string signed_data_id(const std::string& data_id) {
  const bool alphanumeric =
      !data_id.empty() && std::all_of(data_id.begin(), data_id.end(),
                                      [](unsigned char c) { return std::isalnum(c) != 0; });
  return alphanumeric ? to_lower_ascii(data_id) : data_id;
}

std::string mp_webhook_signature(const std::string& secret, const std::string& data_id,
                                 const std::string& request_id, const std::string& ts) {
  // The order, the labels and the final semicolon are all part of the signed text. Id 5, request
  // abc and ts 17 give "id:5;request-id:abc;ts:17;", and an empty value keeps its label, as in
  // "request-id:;".
  const std::string manifest = "id:" + data_id + ";request-id:" + request_id + ";ts:" + ts + ";";
  return hex_encode(crypto::hmac_sha256(secret, manifest));
}

std::string_view MercadoPagoGateway::request_kind() const {
  return messaging::kind::PAYMENT_REQUEST_MP.name;
}

std::string MercadoPagoGateway::not_configured_detail() const {
  return "Mercado Pago no está configurado. Abrí 💳 Mercado Pago para pegar tu Access Token.";
}

bool MercadoPagoGateway::is_configured(store::Session* db) const {
  if (db) {
    try {
      if (!store::setting_get(*db, MP_ACCESS_TOKEN_SETTING).empty()) return true;
    } catch (const std::exception&) {
      // An unreadable setting leaves the environment to decide.
    }
  }
  const char* env = std::getenv("MP_ACCESS_TOKEN");
  return env && *env;
}

PaymentLinkResult MercadoPagoGateway::create_link(
    store::Session& db, int64_t subscription_id, double amount, const std::string& description,
    const std::string& currency, const std::optional<std::string>& external_reference) {
  // The token must be read before leave_store(), because the read goes through the session; the
  // commit must come before call_api(), so that no transaction stays open during the request.
  const std::string token = access_token(db);
  leave_store(db);
  // Subscription 42 without a reference of its own gets "kavorin_42". The same value is returned
  // as external_id, and it is what check_paid() searches by.
  const std::string reference =
      external_reference ? *external_reference : fmt::format("kavorin_{}", subscription_id);
  Json item;
  item["title"] = first_chars(description, TITLE_CHARS);
  item["quantity"] = 1;
  item["unit_price"] = amount;
  item["currency_id"] = currency;
  Json body;
  body["items"] = Json::array({item});
  body["external_reference"] = reference;
  body["notification_url"] = env_text("MP_NOTIFICATION_URL");
  body["back_urls"] = Json{{"success", env_text("MP_RETURN_SUCCESS")},
                           {"failure", env_text("MP_RETURN_FAILURE")},
                           {"pending", env_text("MP_RETURN_PENDING")}};
  const ApiReply reply =
      call_api("POST", "/checkout/preferences", token, MP_CALL_TIMEOUT, body.dump());
  raise_for_status(reply);
  const Json answer = parse_reply(reply);
  PaymentLinkResult result;
  // The first non-empty address wins, with init_point preferred. When neither is usable the url
  // stays empty and the call still succeeds, so callers must handle an empty url.
  for (const char* member : {"init_point", "sandbox_init_point"}) {
    if (answer.is_object() && answer.contains(member) && answer[member].is_string() &&
        !answer[member].get<std::string>().empty()) {
      result.url = answer[member].get<std::string>();
      break;
    }
  }
  result.external_id = reference;
  result.currency = currency;
  return result;
}

WebhookEvent MercadoPagoGateway::check_paid(store::Session& db,
                                            const std::string& external_reference) {
  const std::string token = access_token(db);
  leave_store(db);
  Json results = Json::array();
  try {
    const ApiReply reply = call_api("GET",
                                    fmt::format("/v1/payments/search?external_reference={}&limit=5",
                                                percent_encode(external_reference)),
                                    token, MP_CALL_TIMEOUT);
    raise_for_status(reply);
    const Json answer = parse_reply(reply);
    if (answer.is_object() && answer.contains("results") && !answer["results"].is_null())
      results = answer["results"];
    else if (!answer.is_object() && !answer.is_null())
      throw std::runtime_error("la respuesta de Mercado Pago no es un objeto");
    if (!results.is_array()) throw std::runtime_error("results no es una lista");
  } catch (const std::exception& e) {
    LOG->warn("MP check_paid HTTP error para {}: {}", external_reference, log_safe(e.what()));
    throw;
  }
  WebhookEvent event;
  event.external_id = external_reference;
  event.status = "pending";
  for (const Json& payment : results) {
    if (lower_status(payment) != "approved") continue;
    event.status = "paid";
    if (payment.contains("transaction_amount"))
      event.amount = number_or_numeric_text(payment["transaction_amount"]);
    event.raw = payment;
    break;
  }
  return event;
}

Json MercadoPagoGateway::fetch_payment(store::Session& db, const std::string& payment_id) {
  const std::string token = access_token(db);
  leave_store(db);
  const ApiReply reply =
      call_api("GET", "/v1/payments/" + percent_encode(payment_id), token, MP_CALL_TIMEOUT);
  raise_for_status(reply);
  Json payment = parse_reply(reply);
  // A null answer becomes an empty object, which verify_webhook() then turns into a pending event
  // without a reference.
  if (payment.is_null()) return Json::object();
  if (!payment.is_object())
    throw std::runtime_error("la respuesta de Mercado Pago no es un objeto");
  return payment;
}

WebhookEvent MercadoPagoGateway::verify_webhook(store::Session& db, const WebhookRequest& request) {
  if (names_other_topic(request.query) || legacy_form(request.query)) return ignored();
  const std::string& raw_body = request.body;
  if (!is_valid_utf8(raw_body))
    throw InvalidWebhook("Body con encoding inválido: bytes que no son UTF-8");
  if (trim(raw_body).empty()) throw InvalidWebhook("Body vacío");
  Json body;
  try {
    body = Json::parse(raw_body);
  } catch (const Json::exception& e) {
    throw InvalidWebhook(std::string("Body MP no es JSON válido: ") + e.what());
  }
  if (!body.is_object()) throw InvalidWebhook("Body MP no es un objeto JSON");
  if (names_other_topic(body)) return ignored();

  std::string data_id = query_value(request.query, "data.id");
  if (data_id.empty()) data_id = data_id_of(body);
  if (data_id.empty() && legacy_form(body)) return ignored();

  const std::string secret = setting_or_env(db, "payment.mp_webhook_secret", "MP_WEBHOOK_SECRET");
  if (!secret.empty()) {
    std::map<std::string, std::string> parts;
    for (const std::string& piece :
         split(header(request.headers, "x-signature", "X-Signature"), ',')) {
      const size_t eq = piece.find('=');
      if (eq == std::string::npos) continue;
      parts[piece.substr(0, eq)] = piece.substr(eq + 1);
    }
    const std::string ts = parts.count("ts") ? parts["ts"] : "";
    const std::string v1 = parts.count("v1") ? parts["v1"] : "";
    const std::string request_id = header(request.headers, "x-request-id", "X-Request-Id");
    const std::string expected =
        mp_webhook_signature(secret, signed_data_id(data_id), request_id, ts);
    if (v1.empty() || !crypto::constant_time_equal(v1, expected))
      throw InvalidWebhook("Firma de webhook MP inválida");
  }
  if (data_id.empty()) throw InvalidWebhook("Webhook MP sin data.id");

  Json payment;
  try {
    payment = fetch_payment(db, data_id);
  } catch (const std::exception& e) {
    LOG->warn("MP webhook: no se pudo resolver payment {}: {}", log_safe(data_id),
              log_safe(e.what()));
    WebhookEvent unresolved;
    if (readable_later()) unresolved.kind = WebhookEvent::Kind::Unreadable;
    unresolved.status = "pending";
    unresolved.payment_id = data_id;
    unresolved.raw = body;
    return unresolved;
  }
  WebhookEvent event;
  if (payment.contains("external_reference") && !payment["external_reference"].is_null())
    event.external_id = payment["external_reference"].is_string()
                            ? payment["external_reference"].get<std::string>()
                            : payment["external_reference"].dump();
  const std::string raw_status = lower_status(payment);
  event.status = raw_status == "approved"                                ? "paid"
                 : raw_status == "cancelled" || raw_status == "rejected" ? "cancelled"
                                                                         : "pending";
  if (payment.contains("transaction_amount") && payment["transaction_amount"].is_number())
    event.amount = payment["transaction_amount"].get<double>();
  event.payment_id = data_id;
  event.raw = payment;
  return event;
}

// Tries the token it is given, not the stored one, and uses no session, so a token can be tested
// before it is saved. Failures of the call come back as false with a message for the user instead
// of an exception.
std::pair<bool, std::string> MercadoPagoGateway::test_token(const std::string& token) {
  ApiReply reply;
  try {
    reply = call_api("GET", "/v1/payments/search?limit=1", token, MP_TOKEN_TRY_TIMEOUT);
  } catch (const std::exception& e) {
    return {false, std::string("No se pudo conectar con Mercado Pago: ") + e.what()};
  }
  if (reply.status == 401) return {false, "Token inválido o revocado (401)"};
  if (reply.status == 403) return {false, "Token sin permisos (403)"};
  // The ranges are tested from the top: 503 stops here, while 404 goes on to the next test. A
  // status below 400 accepts the token without reading the body.
  if (reply.status >= 500)
    return {false,
            fmt::format("Mercado Pago tuvo un error ({}). Intentá más tarde.", reply.status)};
  if (reply.status >= 400)
    return {false, fmt::format("Respuesta inesperada: HTTP {}", reply.status)};
  return {true, "Token válido. Pasarela lista para usar."};
}

}  // namespace kv::billing
