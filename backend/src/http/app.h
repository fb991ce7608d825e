// The local HTTP API host: one httplib server on 127.0.0.1, the Host and
// token checks in front of every request, the error bodies, and the routes
// of every feature dispatched through one Router. Routes are registered
// before start(); serving runs on a pool of worker threads.
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "http/connection_gate.h"
#include "http/router.h"

namespace kv::http {

inline constexpr size_t MAX_BODY_BYTES = 64 * 1024 * 1024;
inline constexpr int DEFAULT_PORT = 8282;
// The most worker threads the server runs: one per request being served
// (connections waiting for a request hold none, see http/connection_gate.h).
inline constexpr size_t MAX_WORKERS = 256;

// A TCP port written as a plain decimal number from 1 to 65535.
std::optional<int> parse_port(std::string_view text);

class App {
 public:
  // Serves with the session token `token`; an empty one is replaced by a new
  // random token.
  explicit App(std::string token = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Router& router() { return router_; }
  // The session token every checked /api/ call must carry; constant.
  const std::string& token() const { return token_; }

  // Binds 127.0.0.1 on the port (0 picks a free one); false when taken. The
  // streamed routes are registered before.
  bool bind(int port);
  int port() const { return port_; }
  // Serves until stop(); blocks the calling thread.
  void serve();
  // True while serve() accepts connections.
  bool running() const { return server_.is_running(); }
  // Serves on a thread of its own and returns once connections are accepted.
  void start_background();
  void stop();

 private:
  // `body` is the body of a streamed route, null for the others.
  void dispatch(const httplib::Request& req, httplib::Response& res, BodyStream* body);
  bool host_allowed(const httplib::Request& req) const;
  // Reads the body into req.body (or req.files): 0, or the status refusing
  // it (413 once it passes MAX_BODY_BYTES, 400 when it is cut short).
  int read_body(const httplib::Request& req, const httplib::ContentReader& reader);

  const std::string token_;
  GatedServer server_{16, MAX_WORKERS};
  Router router_;
  std::atomic<int> port_{0};
  int listen_socket_ = -1;  // set while binding
  std::thread thread_;
};

// The frame's own routes: "/", "/static/...", "/api/_session" (the wiring adds
// "/api/health", see http/health.h); the start page and the session route
// give `token`.
void register_frame_routes(Router& router, const std::string& token);

// Answers an error body of the HTTP-error shape.
void write_error(httplib::Response& res, int status, const std::string& detail);

}  // namespace kv::http
