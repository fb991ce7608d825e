#include "single_instance.h"

// Implementation notes.
// The lock is "kavorin-pro.lock" in the user's runtime directory
// ($XDG_RUNTIME_DIR, else /tmp with the user id in the name), held with
// flock for the life of the process: the kernel drops it when the process
// ends, however it ends. Beside it the holder listens on the local socket
// "kavorin-pro.sock"; a later copy connects, sends "show" and reads "1" when
// the window was brought forward, "0" otherwise. The socket is bound after
// the lock is taken, so a stale socket file from a crashed run is replaced.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "desktop_log.h"

namespace kv::desktop {

namespace {

std::string runtime_base() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir && *dir && std::filesystem::is_directory(dir)) return std::string(dir) + "/kavorin-pro";
  return "/tmp/kavorin-pro-" + std::to_string(::getuid());
}

bool socket_address(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

class FlockInstanceLock final : public InstanceLock {
 public:
  explicit FlockInstanceLock(int fd) : fd_(fd) {}
  ~FlockInstanceLock() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

void serve_activation(int listener, ActivateRequest on_activate) {
  while (true) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return;
    }
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16] = {};
    const auto n = ::read(c, buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, n).rfind("show", 0) == 0) {
      bool shown = false;
      try {
        shown = on_activate && on_activate();
      } catch (const std::exception& e) {
        log_msg("bring_existing_to_front error: {}", e.what());
      }
      (void)!::write(c, shown ? "1\n" : "0\n", 2);
    }
    ::close(c);
  }
}

}  // namespace

std::unique_ptr<InstanceLock> acquire_single_instance_lock(ActivateRequest on_activate) {
  const std::string base = runtime_base();
  const int fd = ::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_msg("single_instance mutex error: {}", std::strerror(errno));
    return std::make_unique<FlockInstanceLock>(-1);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      ::close(fd);
      return nullptr;
    }
    log_msg("single_instance mutex error: {}", std::strerror(err));
    return std::make_unique<FlockInstanceLock>(fd);
  }
  const std::string sock_path = base + ".sock";
  sockaddr_un addr;
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(sock_path.c_str());
  if (listener < 0 || !socket_address(sock_path, addr) ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0) {
    log_msg("single_instance mutex error: socket {}: {}", sock_path, std::strerror(errno));
    if (listener >= 0) ::close(listener);
  } else {
    std::thread(serve_activation, listener, std::move(on_activate)).detach();
  }
  return std::make_unique<FlockInstanceLock>(fd);
}

bool bring_existing_to_front() {
  try {
    sockaddr_un addr;
    if (!socket_address(runtime_base() + ".sock", addr)) return false;
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) return false;
    // The running copy answers from its window loop, which may still be
    // starting: wait a few seconds for the answer, no longer.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool shown = false;
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::write(c, "show\n", 5) == 5) {
      char buf[4] = {};
      shown = ::read(c, buf, sizeof buf) > 0 && buf[0] == '1';
    }
    ::close(c);
    return shown;
  } catch (const std::exception& e) {
    log_msg("bring_existing_to_front error: {}", e.what());
    return false;
  }
}

}  // namespace kv::desktop
