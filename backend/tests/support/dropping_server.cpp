#include "support/dropping_server.h"

#include <stdexcept>
#include <string>

#include "support/sockets.h"

namespace kv::testing {

namespace {

// Reads until the blank line that ends the headers, the peer's close, or a
// second of silence.
void read_head(int fd) {
  set_receive_timeout(fd, 1);
  std::string seen;
  char buf[1024];
  while (seen.find("\r\n\r\n") == std::string::npos) {
    const auto n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    seen.append(buf, size_t(n));
  }
}

}  // namespace

DroppingServer::DroppingServer() {
  listen_fd_ = int(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("DroppingServer: cannot listen");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

DroppingServer::~DroppingServer() {
  stopping_ = true;
#ifdef _WIN32
  ::shutdown(listen_fd_, SD_BOTH);
  close_socket(listen_fd_);  // Windows wakes the accept only on a close
  thread_.join();
#else
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept
  thread_.join();
  close_socket(listen_fd_);
#endif
}

void DroppingServer::serve() {
  for (;;) {
    const int fd = int(::accept(listen_fd_, nullptr, nullptr));
    if (stopping_) {
      if (fd >= 0) close_socket(fd);
      return;
    }
    if (fd < 0) continue;
    read_head(fd);
    ++connections_;
    close_socket(fd);
  }
}

}  // namespace kv::testing
