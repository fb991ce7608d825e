// The local HTTP API host: one httplib server on 127.0.0.1, the Host and
// token checks in front of every request, the error bodies, and the routes
// of every feature dispatched through one Router. Routes are registered
// before start(); serving runs on a pool of worker threads.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "http/router.h"

namespace kv::http {

inline constexpr size_t MAX_BODY_BYTES = 64 * 1024 * 1024;
inline constexpr int DEFAULT_PORT = 8282;

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Router& router() { return router_; }

  // Binds 127.0.0.1 on the port (0 picks a free one); false when taken. A
  // streamed route registered later is not served.
  bool bind(int port);
  int port() const { return port_; }
  // Serves until stop(); blocks the calling thread.
  void serve();
  // Serves on a thread of its own and returns once connections are accepted.
  void start_background();
  void stop();

 private:
  // `reader` is given to streamed routes, null for the others.
  void dispatch(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader);
  bool host_allowed(const httplib::Request& req) const;
  // Hands the streamed routes their bodies unread, within their own limits.
  void install_streamed_routes();
  // A Content-Length beyond the limit of the request's route.
  bool body_too_large(const httplib::Request& req) const;

  httplib::Server server_;
  Router router_;
  std::atomic<int> port_{0};
  bool streamed_installed_ = false;
  std::uint64_t largest_body_ = MAX_BODY_BYTES;  // set before serving
  std::thread thread_;
};

// The frame's own routes: "/", "/static/...", "/api/health", "/api/_session".
void register_frame_routes(Router& router);

// Answers an error body of the HTTP-error shape.
void write_error(httplib::Response& res, int status, const std::string& detail);

}  // namespace kv::http
