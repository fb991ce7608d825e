/*
 * Turns a base URL into a checked GraphEndpoint and runs single HTTP exchanges against it.
 * graph_call() takes a client from the pool or builds one, sends the request while collecting the
 * body itself, and gives the client back only after success. Failures come out as text from
 * failure_text(), while any HTTP status, 500 included, counts as a response for the caller to
 * judge. The endpoint's url serves both as part of the pool key and in the failure texts.
 */
#include "whatsapp/graph_client.h"

// Implementation notes.
//
// httplib's time-outs are per read and per write: a server that sends a byte
// at a time keeps a call alive far past them. Each call therefore receives
// the answer's body through a content receiver that gives up once the
// deadline has passed; the connect, read and write time-outs are the deadline
// too, so no single wait is longer than it.
//
// Certificates: an httplib SSLClient verifies by default, with OpenSSL's
// default verify paths (the system's trust store) and the host name against
// the certificate; verification is switched on explicitly all the same, so a
// change of the library's default cannot silently turn it off.
//
// Clients are pooled per (base URL, deadline), as time-outs belong to the
// client object; a client whose call failed is dropped, its connection being
// in an unknown state. The pool is this unit's part of the TransportState,
// which outlives the delivery threads.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <fmt/format.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/call_deadline.h"
#include "core/text.h"
#include "whatsapp/transport_state.h"

namespace kv::whatsapp {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A cap on idle clients, not on parallel calls: with six calls at once six clients exist, and the
// last two to come back are closed.
constexpr size_t MAX_IDLE_PER_KEY = 4;

bool is_loopback(const std::string& host) {
  if (to_lower_ascii(host) == "localhost" || host == "::1") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

// Holds idle clients only. One in use belongs to its call alone, so two threads never share a
// client and the mutex need not be held during a request.
class ClientPool {
 public:
  using Key = std::pair<std::string, milliseconds::rep>;

  std::unique_ptr<httplib::ClientImpl> take(const GraphEndpoint& ep, milliseconds t) {
    {
      std::lock_guard lock(mutex_);
      auto& stack = idle_[Key{ep.url, t.count()}];
      if (!stack.empty()) {
        // The client returned last goes out first, as its connection is the likeliest to be still
        // open.
        auto client = std::move(stack.back());
        stack.pop_back();
        return client;
      }
    }
    std::unique_ptr<httplib::ClientImpl> client;
    if (ep.https) {
      auto ssl = std::make_unique<httplib::SSLClient>(ep.host, ep.port);
      ssl->enable_server_certificate_verification(true);
      client = std::move(ssl);
    } else {
      client = std::make_unique<httplib::ClientImpl>(ep.host, ep.port);
    }
    // Without keep-alive the connection would close after each request and pooling would save no
    // handshake.
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    set_timeouts(*client, t);
    return client;
  }

  // When the stack is full the client is not moved from, and it is destroyed with the parameter.
  void give_back(const GraphEndpoint& ep, milliseconds t,
                 std::unique_ptr<httplib::ClientImpl> client) {
    std::lock_guard lock(mutex_);
    auto& stack = idle_[Key{ep.url, t.count()}];
    if (stack.size() < MAX_IDLE_PER_KEY) stack.push_back(std::move(client));
  }

  void clear() {
    std::lock_guard lock(mutex_);
    idle_.clear();
  }

 private:
  // Guarded by mutex_.
  std::mutex mutex_;
  std::map<Key, std::vector<std::unique_ptr<httplib::ClientImpl>>> idle_;
};

ClientPool& pool() { return TransportState::current().part<ClientPool>(); }

// Needs the client that made the failed call, still alive, because the certificate's verification
// result is read from it.
std::string failure_text(httplib::Error error, const GraphEndpoint& ep, httplib::ClientImpl& client,
                         const std::string& method, const std::string& path, milliseconds t,
                         Clock::duration elapsed, bool past_deadline) {
  switch (error) {
    case httplib::Error::Connection:
      return fmt::format("connection failed: cannot connect to the Graph API at {}", ep.url);
    case httplib::Error::ConnectionTimeout:
      return fmt::format(
          "connection timeout: the Graph API at {} did not accept the connection within {} ms",
          ep.url, t.count());
    // httplib reports Canceled when the content receiver returns false; past_deadline confirms
    // that the deadline was the cause.
    case httplib::Error::Canceled:
      if (past_deadline)
        return fmt::format("timeout: no complete answer from the Graph API to {} {} within {} ms",
                           method, path, t.count());
      break;
    // httplib uses Read both for a wait that ran out and for a connection closed early, so the
    // elapsed time tells them apart. With a deadline of 8000 ms, a failure from 7200 ms on is a
    // time-out and an earlier one a closed connection.
    case httplib::Error::Read:
      if (elapsed >= t * 9 / 10)
        return fmt::format("read timeout: no answer from the Graph API to {} {} within {} ms",
                           method, path, t.count());
      return fmt::format("connection closed by the Graph API before answering {} {}", method, path);
    case httplib::Error::Write:
      return fmt::format("connection broken while sending {} {} to the Graph API", method, path);
    case httplib::Error::SSLServerVerification: {
      // The cast relies on take() building an SSLClient for every https endpoint. X509_V_OK here
      // means that the chain passed, which leaves the host name as the cause.
      const long result = ep.https
                              ? static_cast<httplib::SSLClient&>(client).get_openssl_verify_result()
                              : X509_V_OK;
      const std::string reason = result == X509_V_OK ? "the name does not match the host"
                                                     : X509_verify_cert_error_string(result);
      return fmt::format(
          "secure connection failed: the certificate of the Graph API at {} could not be "
          "verified ({})",
          ep.url, reason);
    }
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
      return fmt::format("secure connection failed: no TLS session with the Graph API at {} ({})",
                         ep.url, httplib::to_string(error));
    default:
      break;
  }
  return fmt::format("request {} {} to the Graph API at {} failed: {}", method, path, ep.url,
                     httplib::to_string(error));
}

}  // namespace

GraphEndpointParse parse_graph_endpoint(std::string_view url) {
  GraphEndpoint ep;
  ep.url = std::string(url);
  std::string_view rest = url;
  const auto scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return {std::nullopt, "sin esquema http(s)://"};
  const std::string scheme = to_lower_ascii(rest.substr(0, scheme_end));
  rest.remove_prefix(scheme_end + 3);
  if (scheme == "https")
    ep.https = true;
  else if (scheme == "http")
    ep.https = false;
  else
    return {std::nullopt, "esquema no admitido: " + scheme};
  // Request paths are appended to the base, so a query or fragment in it would swallow them.
  if (rest.find_first_of("?#@") != std::string_view::npos)
    return {std::nullopt, "la URL base no admite consulta, fragmento ni credenciales"};

  const auto path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  // Trailing slashes go because request paths start with one: "/mock/" would otherwise lead to
  // "/mock//v21.0".
  std::string_view path = path_start == std::string_view::npos ? "" : rest.substr(path_start);
  while (path.ends_with('/')) path.remove_suffix(1);
  ep.path_prefix = std::string(path);

  std::string_view port_text;
  // The colons inside brackets belong to the address, so the host is cut out before a port is
  // looked for: "[::1]:8080" leaves ":8080".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {std::nullopt, "dirección IPv6 mal cerrada"};
    ep.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority[0] != ':') return {std::nullopt, "puerto mal escrito"};
      port_text = authority.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    ep.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (ep.host.empty()) return {std::nullopt, "sin host"};
  ep.port = ep.https ? 443 : 80;
  // The ends_with test sends "host:" through the port check too, instead of treating it as a host
  // without a port. Five digits are enough for 65535, and the length limit keeps the value well
  // within an int.
  if (!port_text.empty() || authority.ends_with(':')) {
    const auto port = port_text.size() <= 5 ? parse_digits(port_text) : std::nullopt;
    if (!port) return {std::nullopt, "puerto mal escrito"};
    if (*port == 0 || *port > 65535) return {std::nullopt, "puerto fuera de rango"};
    ep.port = int(*port);
  }
  // Calls carry the access token in a header, which plain HTTP would expose on the network.
  if (!ep.https && !is_loopback(ep.host))
    return {std::nullopt, "http:// solo se admite hacia una dirección local (loopback)"};
  return {std::move(ep), ""};
}

GraphEndpointParse graph_endpoint() {
  const char* env = std::getenv(GRAPH_API_URL_ENV);
  if (env && *env) {
    // An invalid override is an error and does not fall back to the real API, so a mistyped test
    // address cannot cause real sends.
    auto parsed = parse_graph_endpoint(env);
    if (!parsed.endpoint)
      parsed.error = fmt::format("connection failed: {} inválida ({}): {}", GRAPH_API_URL_ENV,
                                 parsed.error, env);
    return parsed;
  }
  return parse_graph_endpoint(GRAPH_API_URL);
}

GraphOutcome graph_call(const GraphEndpoint& endpoint, const std::string& method,
                        const std::string& path, const httplib::Headers& headers,
                        const std::optional<std::string>& json_body, milliseconds deadline) {
  auto client = pool().take(endpoint, deadline);
  const auto start = Clock::now();
  const auto give_up_at = start + deadline;
  bool past_deadline = false;

  httplib::Request req;
  req.method = method;
  req.path = endpoint.path_prefix + path;
  req.headers = headers;
  if (json_body) {
    req.body = *json_body;
    // Headers is a multimap: emplace adds a second Content-Type if the caller already passed one.
    req.headers.emplace("Content-Type", "application/json");
  }
  std::string body;
  // The receiver captures locals by reference, which holds because send() returns before they go
  // out of scope.
  req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    if (Clock::now() > give_up_at) {
      past_deadline = true;
      return false;
    }
    body.append(data, len);
    return true;
  };

  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  const bool ok = client->send(req, res, error);
  if (!ok || error != httplib::Error::Success) {
    return {std::nullopt, failure_text(error, endpoint, *client, method, path, deadline,
                                       Clock::now() - start, past_deadline)};
  }
  GraphOutcome out{GraphResponse{res.status, std::move(body)}, ""};
  // From here another thread may take the client, so nothing may touch it afterwards.
  pool().give_back(endpoint, deadline, std::move(client));
  return out;
}

// A client in use is not in the pool, so it survives this and is pooled again when its call
// succeeds.
void close_idle_graph_connections() { pool().clear(); }

}  // namespace kv::whatsapp
