#include "http/app.h"

#include <cxxabi.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>

#include "core/logging.h"
#include "core/random.h"
#include "core/text.h"
#include "http/auth.h"

// Implementation notes.
// httplib's own router is bypassed: one catch-all handler per method hands
// every request to Router::match, so the frame decides 404 against 405 and
// validates the integer path parameters before any handler runs; a GET,
// which carries no body, is dispatched from the pre-routing hook itself. The
// pre-routing hook sees headers only; it carries the Host check (a page of
// another site reaching us through a name that resolves to 127.0.0.1 must not
// read the token embedded in the start page) and the token check. The two
// webhooks keep whatever Host their public tunnel gives them: their
// signatures authenticate them.
//
// Bodies are read by the frame, never by httplib's own reader: httplib reads
// a body without Content-Length until the peer closes, and bounds neither
// that nor a chunked one. The message framing is judged from the headers in
// the pre-routing hook: no Content-Length and no Transfer-Encoding is an
// empty body, a Content-Length that is not one plain decimal number (or two
// that differ) is a 400, one beyond the limit a 413, all answered at once.
// The catch-all handlers of the methods with bodies take a ContentReader and
// stop a chunked body as soon as it passes the limit. An answer given while
// the body is still unread closes the connection (the unread bytes would
// otherwise be taken for the next request): httplib closes a connection
// whose answer body could not be written in full, so such an answer is
// written by a content provider that reports failure after writing it.
//
// A streamed route (Router::post_streamed) has its own body limit, which the
// framing check applies to it; its handler reads the body itself through a
// BodyStream over the ContentReader, and the connection closes after an
// answer given before that body was read to its end.
//
// A connection holds a worker thread only while a request of its is served:
// one that is idle or still sending its headers waits at the gate
// (GatedServer) without one. The worker pool grows with the requests served
// at once (WorkerPool); idle and read time-outs are short.

namespace kv::http {

namespace {

constexpr NamedLogger LOG{"main"};

std::string type_name(const std::exception& e) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  return out;
}

bool is_webhook(const std::string& path) {
  return path == "/api/webhooks/payment" || path == "/api/webhooks/whatsapp";
}

void write_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  // With the charset the library leaves answers uncompressed: on loopback a
  // compressed list only costs time (brotli took seconds on large lists).
  res.set_content(dump_json(body), "application/json; charset=utf-8");
}

void write_validation(const httplib::Request& req, httplib::Response& res,
                      const ValidationError& e) {
  Json items = Json::array();
  for (const auto& item : e.items) items.push_back(item.to_json());
  LOG->debug("422 {} {}", log_safe(req.path), dump_json(items));
  Json body;
  body["detail"] = validation_detail(e.items);
  body["errors"] = items;
  write_json(res, 422, body);
}

void write_unhandled(const httplib::Request& req, httplib::Response& res, const std::string& type,
                     const std::string& what) {
  const std::string id = random_hex(4);
  LOG->error("UNHANDLED [{}] {} {} ({}): {}", id, log_safe(req.method), log_safe(req.path), type,
             log_safe(what));
  Json body;
  body["detail"] = "Error interno (id=" + id + "). Revisa kavorin.log.";
  body["correlation_id"] = id;
  write_json(res, 500, body);
}

// The framing of a request's body, judged from its headers.
struct Framing {
  int refusal = 0;  // 400 or 413 when the request is refused as framed
  bool chunked = false;
  uint64_t length = 0;  // Content-Length, when not chunked
  bool has_body() const { return chunked || length > 0; }
};

// A decimal length that fits a signed 64-bit integer.
std::optional<uint64_t> plain_decimal(const std::string& text) {
  if (text.size() > 19) return std::nullopt;
  const auto v = parse_digits(text);
  if (!v || *v > uint64_t(INT64_MAX)) return std::nullopt;
  return v;
}

Framing framing_of(const httplib::Request& req, uint64_t limit) {
  Framing f;
  const size_t te_count = req.get_header_value_count("Transfer-Encoding");
  const size_t cl_count = req.get_header_value_count("Content-Length");
  if (te_count > 0) {
    // Only a plain chunked coding is understood; with a Content-Length beside
    // it the message is ambiguous.
    if (te_count > 1 || cl_count > 0 ||
        to_lower_ascii(trim(req.get_header_value("Transfer-Encoding"))) != "chunked")
      f.refusal = 400;
    f.chunked = true;
    return f;
  }
  std::optional<uint64_t> length;
  for (size_t i = 0; i < cl_count; ++i) {
    auto v = plain_decimal(trim(req.get_header_value("Content-Length", i)));
    if (!v || (length && *length != *v)) {
      f.refusal = 400;
      return f;
    }
    length = v;
  }
  f.length = length.value_or(0);
  if (f.length > limit) f.refusal = 413;
  return f;
}

bool method_takes_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Rewrites an answer so that the connection closes once it is written.
void close_after_answer(httplib::Response& res) {
  const std::string body = std::move(res.body);
  const std::string type = res.get_header_value("Content-Type");
  res.body.clear();
  res.set_header("Connection", "close");
  res.set_content_provider(type, [body](size_t, httplib::DataSink& sink) {
    sink.write(body.data(), body.size());
    return false;  // the failure tells httplib to close the connection
  });
}

const char* status_detail(int status) {
  return status == 413 ? "Cuerpo de la petición demasiado grande" : "Petición inválida";
}

}  // namespace

void write_error(httplib::Response& res, int status, const std::string& detail) {
  write_json(res, status, Json{{"detail", detail}});
}

App::App(std::string token) : token_(token.empty() ? new_session_token() : std::move(token)) {
  server_.set_payload_max_length(MAX_BODY_BYTES);
  server_.set_keep_alive_timeout(5);
  server_.set_read_timeout(10, 0);
  server_.set_write_timeout(60, 0);
  server_.set_keep_alive_max_count(1000);
  // Headers and body go out in two writes: without this a small answer waits
  // for the client's delayed acknowledgement.
  server_.set_tcp_nodelay(true);
  // A port already in use must fail to bind: SO_REUSEADDR only on POSIX; on
  // Windows, where SO_REUSEADDR lets a second program bind the same port,
  // SO_EXCLUSIVEADDRUSE. The socket is kept so that bind() can widen its
  // accept queue.
  server_.set_socket_options([this](socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
    listen_socket_ = sock;
  });

  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const Framing framing =
        framing_of(req, router_.streamed_limit(req.method, req.path).value_or(MAX_BODY_BYTES));
    auto refuse = [&](int status, const std::string& detail) {
      write_error(res, status, detail);
      // An unread body, or one whose end cannot be found, ends the connection.
      if (framing.has_body() || framing.refusal) close_after_answer(res);
      return httplib::Server::HandlerResponse::Handled;
    };
    if (!is_webhook(req.path) && !host_allowed(req)) return refuse(403, "Host no permitido");
    if (req.path.rfind("/api/", 0) == 0 && !is_auth_exempt(req.path) &&
        !token_matches(token_, req.get_header_value(TOKEN_HEADER))) {
      LOG->debug("401 {} {}", log_safe(req.method), log_safe(req.path));
      return refuse(401, "Token inválido");
    }
    if (framing.refusal) return refuse(framing.refusal, status_detail(framing.refusal));
    // httplib reads no body for the other methods: one sent with them is
    // refused rather than taken for the next request.
    if (framing.has_body() && !method_takes_body(req.method))
      return refuse(400, status_detail(400));
    // A GET has no body to read: it is answered here, without httplib's
    // matching of its handler patterns.
    if (req.method == "GET") {
      dispatch(req, res, nullptr);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res, nullptr);
  };
  auto reading = httplib::Server::HandlerWithContentReader(
      [this](const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader& reader) {
        if (const auto limit = router_.streamed_limit(req.method, req.path)) {
          BodyStream body(req, &reader, *limit);
          dispatch(req, res, &body);
          if (!body.consumed()) close_after_answer(res);
          return;
        }
        if (const int refusal = read_body(req, reader)) {
          write_error(res, refusal, status_detail(refusal));
          close_after_answer(res);
          return;
        }
        dispatch(req, res, nullptr);
      });
  server_.Get(".*", handler);
  server_.Post(".*", reading);
  server_.Put(".*", reading);
  server_.Delete(".*", reading);
  server_.Patch(".*", reading);
  server_.Options(".*", handler);

  server_.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          write_unhandled(req, res, type_name(e), e.what());
        } catch (...) {
          write_unhandled(req, res, "unknown", "");
        }
      });
  // Statuses httplib answers by itself (413, 400 for a malformed request).
  server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty() && !res.content_provider_) {
      const int status = res.status;
      write_error(res, status,
                  status == 413 || status == 400 ? status_detail(status)
                                                 : "Error " + std::to_string(status));
    }
  });

  register_frame_routes(router_, token_);
}

App::~App() { stop(); }

bool App::host_allowed(const httplib::Request& req) const {
  // No browser leaves Host out, so a request without one is no page of
  // another site reaching us through its own name.
  const size_t hosts = req.get_header_value_count("Host");
  if (hosts == 0) return true;
  // Two Host headers name no one host: which one counts differs between
  // readers, so the request is refused whatever the first says.
  if (hosts > 1) return false;
  const std::string host = to_lower_ascii(trim(req.get_header_value("Host")));
  char port[8];
  const auto end = std::to_chars(port, port + sizeof port, port_.load()).ptr;
  const std::string_view port_text(port, size_t(end - port));
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (host == name) return true;
    if (host.size() == name.size() + 1 + port_text.size() && host.starts_with(name) &&
        host[name.size()] == ':' && host.ends_with(port_text))
      return true;
  }
  return false;
}

int App::read_body(const httplib::Request& req, const httplib::ContentReader& reader) {
  // The request object is httplib's own, not const to it: the body goes where
  // its reader would have put it, so handlers read req.body and req.files.
  auto& request = const_cast<httplib::Request&>(req);
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) return 0;
  size_t total = 0;
  bool too_large = false;
  auto bounded = [&](size_t n) {
    total += n;
    too_large = total > MAX_BODY_BYTES;
    return !too_large;
  };
  bool complete = false;
  if (req.is_multipart_form_data()) {
    httplib::MultipartFormData* current = nullptr;
    complete = reader(
        [&](const httplib::MultipartFormData& file) {
          current = &request.files.emplace(file.name, file)->second;
          return true;
        },
        [&](const char* data, size_t n) {
          if (!bounded(n)) return false;
          current->content.append(data, n);
          return true;
        });
  } else {
    complete = reader([&](const char* data, size_t n) {
      if (!bounded(n)) return false;
      request.body.append(data, n);
      return true;
    });
  }
  // A body cut short or malformed is refused, as httplib's own reader does.
  return too_large ? 413 : complete ? 0 : 400;
}

void App::dispatch(const httplib::Request& req, httplib::Response& res, BodyStream* body) {
  try {
    auto m = router_.match(req.method, req.path);
    if (!m.handler && !m.streamed) {
      if (m.path_known)
        write_error(res, 405, "Method Not Allowed");
      else
        write_error(res, 404, "Not Found");
      return;
    }
    Context ctx(req, res, integer_path_params(m.raw_params));
    Json answer;
    if (m.streamed) {
      BodyStream unread(req, nullptr, 0);
      answer = (*m.streamed)(ctx, body ? *body : unread);
    } else {
      answer = (*m.handler)(ctx);
    }
    if (!ctx.raw_response()) write_json(res, 200, answer);
  } catch (const HttpError& e) {
    if (e.status >= 500)
      LOG->warn("HTTP {} {}: {}", e.status, log_safe(req.path), log_safe(e.detail));
    else
      LOG->debug("HTTP {} {}: {}", e.status, log_safe(req.path), log_safe(e.detail));
    write_error(res, e.status, e.detail);
  } catch (const ValidationError& e) {
    write_validation(req, res, e);
  } catch (const store::Unavailable& e) {
    // The database file is being replaced and the wait for it ran out.
    LOG->warn("HTTP 503 {}: {}", log_safe(req.path), e.what());
    write_error(res, 503, e.what());
  } catch (const std::exception& e) {
    if (store::is_disk_full(e)) {
      // Nothing of the request was kept; reads go on, and writes succeed
      // again as soon as the disk has room.
      LOG->error("HTTP 507 {} {}: {}", req.method, req.path, e.what());
      write_error(res, 507, std::string(DISK_FULL_DETAIL));
      return;
    }
    write_unhandled(req, res, type_name(e), e.what());
  } catch (...) {
    write_unhandled(req, res, "unknown", "");
  }
}

std::optional<int> parse_port(std::string_view text) {
  if (text.size() > 5) return std::nullopt;
  const auto v = parse_digits(text);
  if (!v || *v < 1 || *v > 65535) return std::nullopt;
  return int(*v);
}

bool App::bind(int port) {
  // httplib still bounds a body with Content-Length by this; the frame bounds
  // each route's own.
  server_.set_payload_max_length(
      std::max<uint64_t>(MAX_BODY_BYTES, router_.largest_streamed_limit()));
  if (port == 0) {
    const int p = server_.bind_to_any_port("127.0.0.1");
    if (p <= 0) return false;
    port = p;
  } else if (!server_.bind_to_port("127.0.0.1", port)) {
    return false;
  }
  port_ = port;
  // httplib listens with an accept queue of 5: a burst of new connections
  // (a page opening its assets, clients without keep-alive) overflows it, and
  // each dropped connection waits a second for its retry. Listening again
  // on the bound socket widens the queue.
  if (listen_socket_ >= 0) ::listen(listen_socket_, SOMAXCONN);
  return true;
}

void App::serve() { server_.listen_after_bind(); }

void App::start_background() {
  thread_ = std::thread([this] { serve(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void App::stop() {
  if (server_.is_running()) server_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kv::http
