// The real server as a child process of a benchmark (kavorin_server, found
// beside the benchmark in the build tree) on a data directory of its own, and
// what the benchmarks measure it with: keep-alive clients, medians, the rate
// of 16 concurrent clients, lines of /proc. Set-up code for one thread, except
// rate(), which runs its own clients.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dataset.h"

namespace kv::bench {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
inline constexpr const char* SERVER_TOKEN = "server-bench-token";
inline constexpr int CLIENTS = 16;

inline double ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// A loopback port nobody listens on (the socket is closed again).
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Child {
  pid_t pid = -1;
  int port = 0;
  double start_ms = 0;
};

inline fs::path server_binary(const char* argv0) {
  return fs::canonical(fs::path(argv0)).parent_path().parent_path() / "backend" / "kavorin_server";
}

inline std::unique_ptr<httplib::Client> client_for(int port) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
  c->set_keep_alive(true);
  c->set_tcp_nodelay(true);
  c->set_read_timeout(120, 0);
  c->set_connection_timeout(0, 200000);
  c->set_default_headers({{"X-Kavorin-Token", SERVER_TOKEN}});
  return c;
}

// Starts the server on the data directory and waits for /api/health.
inline Child start_server(const fs::path& binary, const fs::path& data) {
  Child child;
  child.port = free_port();
  const auto start = SteadyClock::now();
  child.pid = ::fork();
  if (child.pid == 0) {
    ::setenv("KAVORIN_DATA_DIR", data.c_str(), 1);
    ::setenv("KAVORIN_PORT", std::to_string(child.port).c_str(), 1);
    ::setenv("KAVORIN_TOKEN", SERVER_TOKEN, 1);
    ::setenv("KAVORIN_PASSPHRASE", kv::bench::PASSPHRASE, 1);
    ::setenv("KAVORIN_WA_SERVICE_URL", "http://127.0.0.1:1", 1);
    const std::string path = binary.string();
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  httplib::Client probe("127.0.0.1", child.port);
  probe.set_connection_timeout(0, 50000);
  while (ms_since(start) < 300000) {
    int status = 0;
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
      fmt::print(stderr, "kavorin_server exited during start-up\n");
      std::exit(1);
    }
    auto r = probe.Get("/api/health");
    if (r && r->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  child.start_ms = ms_since(start);
  return child;
}

inline void stop_server(Child& child) {
  if (child.pid <= 0) return;
  ::kill(child.pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 300 && ::waitpid(child.pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, &status, 0);
  child.pid = -1;
}

// A line of /proc/<pid>/status ("VmHWM", "VmRSS") or, with `file`
// "smaps_rollup", of that file ("Pss"), in MB.
inline double status_mb(pid_t pid, const std::string& key, const char* file = "status") {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, file));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  return -1;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Median time of `fn` over `runs` calls after two warm-ups.
inline double median_ms(int runs, const std::function<void()>& fn) {
  fn();
  fn();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = SteadyClock::now();
    fn();
    ms.push_back(ms_since(start));
  }
  return median(ms);
}

// Requests per second of CLIENTS keep-alive clients on `path` for 3 s.
inline double rate(int port, const std::string& path) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < CLIENTS; ++t)
    threads.emplace_back([&] {
      auto c = client_for(port);
      while (!stop) {
        auto r = c->Get(path);
        if (r && r->status == 200) ++done;
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = done;
  const auto start = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long after = done;
  const double seconds = ms_since(start) / 1000.0;
  stop = true;
  for (auto& t : threads) t.join();
  return double(after - before) / seconds;
}

}  // namespace kv::bench
