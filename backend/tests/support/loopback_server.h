// The start of every fake outside party: an httplib server on a free loopback
// port whose GET and POST requests all go to one handler, serving on a thread
// of the caller's, returned once it accepts connections.
#pragma once

#include "support/sockets.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

namespace kv::testing {

// Gives the port; throws naming `what` when no port can be bound.
inline int start_loopback_server(httplib::Server& server, std::thread& thread,
                                 const httplib::Server::Handler& handler, const std::string& what) {
  // SO_REUSEADDR only, as the application's own server.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  });
  server.set_tcp_nodelay(true);
  server.Get(".*", handler);
  server.Post(".*", handler);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error(what + ": cannot bind");
  thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

// A fake's own server: started by its constructor, stopped by its destructor
// before the state the handler reads goes away.
struct LoopbackServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  void start(const httplib::Server::Handler& handler, const std::string& what) {
    port = start_loopback_server(server, thread, handler, what);
  }
  void stop() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

}  // namespace kv::testing
