#include "http/app.h"

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "core/logging.h"
#include "core/random.h"
#include "http/auth.h"

// Implementation notes.
// httplib's own router is bypassed: one catch-all handler per method hands
// every request to Router::match, so the frame decides 404 against 405 and
// validates the integer path parameters before any handler runs. The
// pre-routing hook sees headers only; it carries the Host check (a page of
// another site reaching us through a name that resolves to 127.0.0.1 must not
// read the token embedded in the start page) and the token check. The two
// webhooks keep whatever Host their public tunnel gives them: their
// signatures authenticate them.

namespace kv::http {

namespace {

std::shared_ptr<spdlog::logger> log() { return kv::logger("main"); }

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
  log()->debug("422 {} {}", req.path, dump_json(items));
  Json body;
  body["detail"] = validation_detail(e.items);
  body["errors"] = items;
  write_json(res, 422, body);
}

void write_unhandled(const httplib::Request& req, httplib::Response& res, const std::string& type,
                     const std::string& what) {
  const std::string id = random_hex(4);
  log()->error("UNHANDLED [{}] {} {} ({}): {}", id, req.method, req.path, type, what);
  Json body;
  body["detail"] = "Error interno (id=" + id + "). Revisa kavorin.log.";
  body["correlation_id"] = id;
  write_json(res, 500, body);
}

}  // namespace

void write_error(httplib::Response& res, int status, const std::string& detail) {
  write_json(res, status, Json{{"detail", detail}});
}

App::App() {
  ensure_session_token();
  server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_.set_payload_max_length(MAX_BODY_BYTES);
  server_.set_read_timeout(30, 0);
  server_.set_write_timeout(60, 0);
  server_.set_keep_alive_max_count(1000);
  // Headers and body go out in two writes: without this a small answer waits
  // for the client's delayed acknowledgement.
  server_.set_tcp_nodelay(true);
  // SO_REUSEADDR only: a port already in use must fail to bind.
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!is_webhook(req.path) && !host_allowed(req)) {
      write_error(res, 403, "Host no permitido");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path.rfind("/api/", 0) == 0 && !is_auth_exempt(req.path) &&
        !token_matches(req.get_header_value(TOKEN_HEADER))) {
      log()->debug("401 {} {}", req.method, req.path);
      write_error(res, 401, "Token inválido");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (body_too_large(req)) {
      res.set_header("Connection", "close");
      write_error(res, 413, "Cuerpo de la petición demasiado grande");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res, nullptr);
  };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  server_.Delete(".*", handler);
  server_.Patch(".*", handler);
  server_.Options(".*", handler);

  server_.set_exception_handler([](const httplib::Request& req, httplib::Response& res,
                                   std::exception_ptr ep) {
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
    if (res.body.empty()) {
      const int status = res.status;
      write_error(res, status,
                  status == 413   ? "Cuerpo de la petición demasiado grande"
                  : status == 400 ? "Petición inválida"
                                  : "Error " + std::to_string(status));
    }
  });

  register_frame_routes(router_);
}

App::~App() { stop(); }

bool App::host_allowed(const httplib::Request& req) const {
  const std::string host = req.get_header_value("Host");
  const std::string port = std::to_string(port_.load());
  return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

void App::dispatch(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader* reader) {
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
      BodyStream body(req, reader, m.max_body);
      answer = (*m.streamed)(ctx, body);
    } else {
      answer = (*m.handler)(ctx);
    }
    if (!ctx.raw_response()) write_json(res, 200, answer);
  } catch (const HttpError& e) {
    if (e.status >= 500)
      log()->warn("HTTP {} {}: {}", e.status, req.path, e.detail);
    else
      log()->debug("HTTP {} {}: {}", e.status, req.path, e.detail);
    write_error(res, e.status, e.detail);
  } catch (const ValidationError& e) {
    write_validation(req, res, e);
  } catch (const store::Unavailable& e) {
    // The database file is being replaced and the wait for it ran out.
    log()->warn("HTTP 503 {}: {}", req.path, e.what());
    write_error(res, 503, e.what());
  } catch (const std::exception& e) {
    write_unhandled(req, res, type_name(e), e.what());
  } catch (...) {
    write_unhandled(req, res, "unknown", "");
  }
}

void App::install_streamed_routes() {
  if (streamed_installed_) return;
  streamed_installed_ = true;
  // httplib hands a body to a handler with a content reader before reading
  // it; every other route keeps its body read by the library, within the
  // frame's limit that the pre-routing hook applies to them.
  for (const auto& regex : router_.streamed_regexes())
    server_.Post(regex, [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
      dispatch(req, res, &reader);
    });
  largest_body_ = std::max<std::uint64_t>(MAX_BODY_BYTES, router_.largest_streamed_limit());
  server_.set_payload_max_length(largest_body_);
}

bool App::body_too_large(const httplib::Request& req) const {
  if (largest_body_ <= MAX_BODY_BYTES || !req.has_header("Content-Length")) return false;
  const std::string text = req.get_header_value("Content-Length");
  errno = 0;
  char* end = nullptr;
  const unsigned long long length = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str()) return false;  // the library refuses it
  return length > router_.body_limit(req.method, req.path, MAX_BODY_BYTES);
}

bool App::bind(int port) {
  install_streamed_routes();
  if (port == 0) {
    const int p = server_.bind_to_any_port("127.0.0.1");
    if (p <= 0) return false;
    port_ = p;
    return true;
  }
  if (!server_.bind_to_port("127.0.0.1", port)) return false;
  port_ = port;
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
