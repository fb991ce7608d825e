// A peer that drops its connections: a loopback port whose every connection
// is read up to the end of the request's headers and then closed without an
// answer. Counts the connections it took. Safe to read from any thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace kv::testing {

class DroppingServer {
 public:
  DroppingServer();  // listening once constructed
  ~DroppingServer();
  DroppingServer(const DroppingServer&) = delete;
  DroppingServer& operator=(const DroppingServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

 private:
  void serve();

  // Constant after construction.
  int listen_fd_ = -1;
  int port_ = 0;

  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kv::testing
