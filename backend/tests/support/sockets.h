// Plain sockets for the tests that speak raw HTTP or need a closed port: the
// headers and the few calls that differ between POSIX and Windows.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace kv::testing {

#ifdef _WIN32
constexpr int SEND_FLAGS = 0;  // Windows raises no signal on a closed peer
inline void close_socket(int fd) { ::closesocket(SOCKET(fd)); }
inline void set_receive_timeout(int fd, int seconds) {
  const DWORD ms = DWORD(seconds) * 1000;
  ::setsockopt(SOCKET(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
#else
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
inline void close_socket(int fd) { ::close(fd); }
inline void set_receive_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
#endif

}  // namespace kv::testing
